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
    bool operator==(const UnsupportedVersion&) const = default;
  };
  struct UnknownMsgType {
    uint16_t code;
    bool operator==(const UnknownMsgType&) const = default;
  };
  struct InvalidSignature {
    bool operator==(const InvalidSignature&) const = default;
  };
  struct NonceReplay {
    uint64_t received;
    uint64_t last_seen;
    bool operator==(const NonceReplay&) const = default;
  };
  struct TimestampOutOfTolerance {
    uint64_t delta_secs;
    uint64_t tolerance_secs;
    bool operator==(const TimestampOutOfTolerance&) const = default;
  };
  struct PayloadHashMismatch {
    bool operator==(const PayloadHashMismatch&) const = default;
  };
  struct PayloadLengthMismatch {
    uint32_t declared;
    uint64_t actual;
    bool operator==(const PayloadLengthMismatch&) const = default;
  };
  struct PayloadParseError {
    uint16_t msg_type;
    std::string reason;
    bool operator==(const PayloadParseError&) const = default;
  };
  struct EnvelopeTooLarge {
    uint64_t size;
    uint64_t limit;
    bool operator==(const EnvelopeTooLarge&) const = default;
  };
  struct CborEncode {
    std::string message;
    bool operator==(const CborEncode&) const = default;
  };
  struct CborDecode {
    std::string message;
    bool operator==(const CborDecode&) const = default;
  };
  struct SenderNotRegistered {
    bool operator==(const SenderNotRegistered&) const = default;
  };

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
  bool operator==(const ProtocolError&) const = default;

  std::string_view name() const;
  // The display text, "nonce replay: received 7, last seen 7".
  std::string message() const;
  // The structured form, "NonceReplay { received: 7, last_seen: 7 }".
  std::string debug() const;
  // The variant as an error kind, whose short name is `name()`.
  std::error_code code() const;
  static const std::error_category& category();
  // A base::Error with the display text, its kind `code()`.
  base::Error to_error() const;

 private:
  Variant v_;
};

// Text in the quoted, escaped form that debug output and log lines showing
// outside input use ("a\"b\n" as "\"a\\\"b\\n\""; NUL as "\\0", other control
// bytes as "\\u{1f}").
std::string debug_quote(std::string_view text);

}  // namespace protocol

template <>
struct fmt::formatter<protocol::ProtocolError> : fmt::formatter<std::string> {
  auto format(const protocol::ProtocolError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
