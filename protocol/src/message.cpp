/*
 * Relates message type codes to the enum, to their two spellings and to whether a type counts as
 * gossip.
 */
#include "protocol/message.hpp"

#include <array>

namespace protocol {
namespace {

struct Names {
  std::string_view display;
  std::string_view debug;
};

// Position is the type code, so the order is fixed; slot 0 holds the empty names.
constexpr std::array<Names, 16> kNames = {{
    {"", ""},
    {"ADVERTISE", "Advertise"},
    {"DISCOVER", "Discover"},
    {"PROPOSE", "Propose"},
    {"COUNTER", "Counter"},
    {"ACCEPT", "Accept"},
    {"REJECT", "Reject"},
    {"DELIVER", "Deliver"},
    {"NOTARIZE_BID", "NotarizeBid"},
    {"NOTARIZE_ASSIGN", "NotarizeAssign"},
    {"VERDICT", "Verdict"},
    {"FEEDBACK", "Feedback"},
    {"DISPUTE", "Dispute"},
    {"BEACON", "Beacon"},
    {"BROADCAST", "Broadcast"},
    {"BOUNTY", "Bounty"},
}};

const Names& names(MsgType t) {
  uint16_t c = code(t);
  // A code past the table falls back to slot 0 and yields an empty name instead of an outside
  // read.
  return kNames[c < kNames.size() ? c : 0];
}

}  // namespace

std::optional<MsgType> msg_type_from_code(uint16_t c) {
  // These bounds must grow together with the enum and kNames.
  if (c < 1 || c > 15) return std::nullopt;
  return static_cast<MsgType>(c);
}

std::string_view display_name(MsgType t) { return names(t).display; }
std::string_view debug_name(MsgType t) { return names(t).debug; }

bool is_gossip_type(MsgType t) {
  switch (t) {
    case MsgType::ADVERTISE:
    case MsgType::DISCOVER:
    case MsgType::NOTARIZE_BID:
    case MsgType::FEEDBACK:
    case MsgType::BEACON:
    case MsgType::BROADCAST:
    case MsgType::BOUNTY:
      return true;
    // A new type is not gossip until it is listed above.
    default:
      return false;
  }
}

}  // namespace protocol
