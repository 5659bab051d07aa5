/*
 * Gives each kind of protocol error a name, a numeric code, a message for people and a debug text.
 * All four follow from the alternative held in the variant v_: its index selects the name and the
 * code, and a visitor formats the two texts from its fields. to_error combines the message and the
 * code for callers that work with base::Error.
 */
#include "protocol/error.hpp"

#include <array>

#include "base/text.hpp"

namespace protocol {
namespace {

// Indexed by v_.index(), so the order here must be that of the variant's alternatives. A new
// alternative needs its name at the same position, or later kinds would be reported under wrong
// names.
constexpr std::array<std::string_view, 12> kErrorNames = {
    "UnsupportedVersion",  "UnknownMsgType",        "InvalidSignature", "NonceReplay",
    "TimestampOutOfTolerance", "PayloadHashMismatch", "PayloadLengthMismatch", "PayloadParseError",
    "EnvelopeTooLarge",    "CborEncode",            "CborDecode",       "SenderNotRegistered",
};

// Joins several lambdas into one visitor. std::visit must be able to call it for every
// alternative, so a new error kind without its lambda stops the build instead of going unnoticed.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string debug_quote(std::string_view text) { return base::debug_quote(text); }

std::string_view ProtocolError::name() const { return kErrorNames[v_.index()]; }

// One static object serves all codes, because std::error_code compares categories by address.
const std::error_category& ProtocolError::category() {
  // A kind is the variant's number plus one, so that 0 stays "no kind".
  static const base::KindCategory<int> category("protocol", [](int kind) -> std::string_view {
    // An error_code can be built from any int, so the range is checked: 12 is the last name, while
    // 0 and 13 give "unknown".
    if (kind < 1 || static_cast<size_t>(kind) > kErrorNames.size()) return "unknown";
    return kErrorNames[static_cast<size_t>(kind) - 1];
  });
  return category;
}

// Index 0 becomes code 1, since an error_code of value 0 tests as no error.
std::error_code ProtocolError::code() const { return {static_cast<int>(v_.index()) + 1, category()}; }

// Message types are shown in hex with at least two digits: the width of 4 in {:#04x} includes the
// 0x, so 7 prints as 0x07 and 300 as 0x12c.
std::string ProtocolError::message() const {
  return std::visit(
      Overload{
          [](const UnsupportedVersion& e) { return fmt::format("unsupported protocol version: {}", e.version); },
          [](const UnknownMsgType& e) { return fmt::format("unknown message type: {:#04x}", e.code); },
          [](const InvalidSignature&) { return std::string("invalid signature"); },
          [](const NonceReplay& e) {
            return fmt::format("nonce replay: received {}, last seen {}", e.received, e.last_seen);
          },
          [](const TimestampOutOfTolerance& e) {
            return fmt::format("timestamp out of tolerance: delta {}s exceeds {}s", e.delta_secs, e.tolerance_secs);
          },
          [](const PayloadHashMismatch&) { return std::string("payload hash mismatch"); },
          [](const PayloadLengthMismatch& e) {
            return fmt::format("payload length mismatch: declared {}, actual {}", e.declared, e.actual);
          },
          [](const PayloadParseError& e) {
            return fmt::format("payload parse error for msg_type {:#04x}: {}", e.msg_type, e.reason);
          },
          [](const EnvelopeTooLarge& e) {
            return fmt::format("envelope too large: {} bytes exceeds {}", e.size, e.limit);
          },
          [](const CborEncode& e) { return fmt::format("CBOR encode error: {}", e.message); },
          [](const CborDecode& e) { return fmt::format("CBOR decode error: {}", e.message); },
          [](const SenderNotRegistered&) { return std::string("sender not registered in the 8004 registry"); },
      },
      v_);
}

// Type codes are decimal here, so a code message() shows as 0x10 appears as 16. Free text passes
// through debug_quote to set it apart from the surrounding syntax. Doubled braces are the format
// string's way to print a single one.
std::string ProtocolError::debug() const {
  return std::visit(
      Overload{
          [](const UnsupportedVersion& e) { return fmt::format("UnsupportedVersion({})", e.version); },
          [](const UnknownMsgType& e) { return fmt::format("UnknownMsgType({})", e.code); },
          [](const InvalidSignature&) { return std::string("InvalidSignature"); },
          [](const NonceReplay& e) {
            return fmt::format("NonceReplay {{ received: {}, last_seen: {} }}", e.received, e.last_seen);
          },
          [](const TimestampOutOfTolerance& e) {
            return fmt::format("TimestampOutOfTolerance {{ delta_secs: {}, tolerance_secs: {} }}", e.delta_secs,
                               e.tolerance_secs);
          },
          [](const PayloadHashMismatch&) { return std::string("PayloadHashMismatch"); },
          [](const PayloadLengthMismatch& e) {
            return fmt::format("PayloadLengthMismatch {{ declared: {}, actual: {} }}", e.declared, e.actual);
          },
          [](const PayloadParseError& e) {
            return fmt::format("PayloadParseError {{ msg_type: {}, reason: {} }}", e.msg_type, debug_quote(e.reason));
          },
          [](const EnvelopeTooLarge& e) {
            return fmt::format("EnvelopeTooLarge {{ size: {}, limit: {} }}", e.size, e.limit);
          },
          [](const CborEncode& e) { return fmt::format("CborEncode({})", debug_quote(e.message)); },
          [](const CborDecode& e) { return fmt::format("CborDecode({})", debug_quote(e.message)); },
          [](const SenderNotRegistered&) { return std::string("SenderNotRegistered"); },
      },
      v_);
}

// The code travels with the text, so callers can test the kind without parsing the message.
base::Error ProtocolError::to_error() const { return base::Error(message()).with_kind(code()); }

}  // namespace protocol
