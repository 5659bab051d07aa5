// MsgType: the kind of an envelope, a 16-bit code on the wire.
//
// Only the codes 1 to 15 exist; decoding refuses every other one, so no other
// value is ever held. Each type has a display name ("NOTARIZE_BID", for inbox
// and aggregator records) and a debug name ("NotarizeBid", for envelope
// events and the app webhook).
//
//   auto t = protocol::msg_type_from_code(8);      // MsgType::NOTARIZE_BID
//   fmt::print("{}", protocol::display_name(*t));  // "NOTARIZE_BID"
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace protocol {

enum class MsgType : uint16_t {
  ADVERTISE = 1,
  DISCOVER = 2,
  PROPOSE = 3,
  COUNTER = 4,
  ACCEPT = 5,
  REJECT = 6,
  DELIVER = 7,
  NOTARIZE_BID = 8,
  NOTARIZE_ASSIGN = 9,
  VERDICT = 10,
  FEEDBACK = 11,
  DISPUTE = 12,
  BEACON = 13,
  BROADCAST = 14,
  BOUNTY = 15,
};

inline constexpr uint16_t code(MsgType t) { return static_cast<uint16_t>(t); }
// The type of a wire code, or nullopt for codes outside 1..15.
std::optional<MsgType> msg_type_from_code(uint16_t code);
// "ADVERTISE" ... "BOUNTY".
std::string_view display_name(MsgType t);
// "Advertise" ... "NotarizeBid" ... "Bounty".
std::string_view debug_name(MsgType t);
// The types that travel by gossip, addressed to no one (32 zero bytes):
// ADVERTISE, DISCOVER, NOTARIZE_BID, FEEDBACK, BEACON, BROADCAST, BOUNTY.
bool is_gossip_type(MsgType t);

}  // namespace protocol

// `{}` writes the display name.
template <>
struct fmt::formatter<protocol::MsgType> : fmt::formatter<std::string_view> {
  auto format(protocol::MsgType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(protocol::display_name(t), ctx);
  }
};
