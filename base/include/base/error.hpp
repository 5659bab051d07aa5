// Error: the one error type of the code base.
//
// An error is a human-readable message, optionally the lower-level error it
// wraps (its cause), and optionally a kind: a `std::error_code` whose value
// comes from the enum of the module that raised it. Fallible functions return
// `base::Result<T>`:
//
//   base::Result<Config> parse(...);
//   if (!r) return base::fail("cannot start", std::move(r.error()));
//
// Callers decide on the kind, never on the message, which is for people:
//
//   if (r.error().root_kind() == p2p::Errc::timeout) retry();
//
// A module declares its kinds as an enum starting at 1 (0 is "no kind"),
// marks it with `std::is_error_code_enum` and gives it a `make_error_code`
// over a category whose `message()` is the kind's short name ("timeout"), the
// text tools print where a kind is shown (`kind_name`).
//
// `report()` prints the message followed by "Caused by:" lines, the form the
// program writes after "Error: " when it ends with a failure.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // This error with a kind attached.
  Error with_kind(std::error_code kind) && {
    kind_ = kind;
    return std::move(*this);
  }
  // Wraps this error as the cause of a new one.
  Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

  const std::string& message() const { return message_; }
  // This error's own kind; false when it has none.
  const std::error_code& kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // The kind of this error or of the first cause that has one.
  std::error_code root_kind() const;

  // "message: cause: cause", for one-line log entries.
  std::string to_string() const;
  // "message\n\nCaused by:\n    cause\n    cause", for the exit report.
  std::string report() const;

 private:
  std::string message_;
  std::error_code kind_;
  std::shared_ptr<const Error> cause_;
};

// The category of one module's kinds: the module names it and says each
// kind's short name, which is what `message()` gives.
//
//   std::error_code make_error_code(Errc kind) {
//     static const base::KindCategory<Errc> category("p2p", name_of);
//     return {static_cast<int>(kind), category};
//   }
template <class Kind>
class KindCategory final : public std::error_category {
 public:
  using Namer = std::string_view (*)(Kind);
  KindCategory(const char* name, Namer namer) noexcept : name_(name), namer_(namer) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int value) const override { return std::string(namer_(static_cast<Kind>(value))); }

 private:
  const char* name_;
  Namer namer_;
};

// The short name of a kind ("timeout"), empty for no kind.
inline std::string kind_name(const std::error_code& kind) { return kind ? kind.message() : std::string(); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace base
