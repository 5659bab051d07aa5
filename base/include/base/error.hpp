// Error: the one error type of the code base.
//
// An error is a human-readable message, optionally the lower-level error it
// wraps (its cause), and optionally a short machine-readable kind. Fallible
// functions return `base::Result<T>`:
//
//   base::Result<Config> parse(...);
//   if (!r) return base::fail("cannot start", std::move(r.error()));
//
// `report()` prints the message followed by "Caused by:" lines, the form the
// program writes after "Error: " when it ends with a failure.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // A copy of this error with a kind attached ("timeout", "not_found", ...).
  Error with_kind(std::string kind) && {
    kind_ = std::move(kind);
    return std::move(*this);
  }
  // Wraps this error as the cause of a new one.
  Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

  const std::string& message() const { return message_; }
  const std::string& kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // The kind of this error or of the first cause that has one.
  std::string_view root_kind() const;

  // "message: cause: cause", for one-line log entries.
  std::string to_string() const;
  // "message\n\nCaused by:\n    cause\n    cause", for the exit report.
  std::string report() const;

 private:
  std::string message_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace base
