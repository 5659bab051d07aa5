// ProtocolError: what envelope and payload handling refuses, one variant per
// reason, in a fixed order. The display text (`message()`) is what logs and
// the local API show; `debug()` is the structured form ("NonceReplay {
// received: 7, last_seen: 7 }"). Handed up the stack it becomes the cause of
// a base::Error through `to_error()`.
//
//   ProtocolError e{ProtocolError::NonceReplay{7, 7}};
//   e.message();   // "nonce replay: received 7, last seen 7"
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <variant>

#include "base/error.hpp"

namespace protocol {

class ProtocolError {
 public:
  struct UnsupportedVersion {
    uint8_t version;
  };
  struct UnknownMsgType {
    uint16_t code;
  };
  struct InvalidSignature {};
  struct NonceReplay {
    uint64_t received;
    uint64_t last_seen;
  };
  struct TimestampOutOfTolerance {
    uint64_t delta_secs;
    uint64_t tolerance_secs;
  };
  struct PayloadHashMismatch {};
  struct PayloadLengthMismatch {
    uint32_t declared;
    uint64_t actual;
  };
  struct PayloadParseError {
    uint16_t msg_type;
    std::string reason;
  };
  struct EnvelopeTooLarge {
    uint64_t size;
    uint64_t limit;
  };
  struct CborEncode {
    std::string message;
  };
  struct CborDecode {
    std::string message;
  };
  struct SenderNotRegistered {};

  // In declaration order; index() gives the variant's number.
  using Variant = std::variant<UnsupportedVersion, UnknownMsgType, InvalidSignature, NonceReplay,
                               TimestampOutOfTolerance, PayloadHashMismatch, PayloadLengthMismatch,
                               PayloadParseError, EnvelopeTooLarge, CborEncode, CborDecode,
                               SenderNotRegistered>;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ProtocolError> && std::is_constructible_v<Variant, T &&>)
  ProtocolError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get() const { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }
  size_t index() const { return v_.index(); }

  // The variant's name, "NonceReplay".
  std::string_view name() const;
  // The display text, "nonce replay: received 7, last seen 7".
  std::string message() const;
  // The structured form, "NonceReplay { received: 7, last_seen: 7 }".
  std::string debug() const;
  // A base::Error with the display text, its kind set to the variant's name.
  base::Error to_error() const;

 private:
  Variant v_;
};

// Text in the quoted, escaped form that debug output uses ("a\"b\n" as "\"a\\\"b\\n\"").
std::string debug_quote(std::string_view text);

}  // namespace protocol

template <>
struct fmt::formatter<protocol::ProtocolError> : fmt::formatter<std::string> {
  auto format(const protocol::ProtocolError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
