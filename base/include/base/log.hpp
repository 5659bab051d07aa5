// Structured, levelled logging with a per-target filter.
//
// Every module logs under a target: the node under "pellum_node" (and
// "pellum_node::api" and so on below it), the peer-to-peer layer under
// "libp2p". The filter is read once, from PELLUM_LOG, in the form
// "target=level,target=level"; a target matches itself and every target
// below it ("pellum_node" covers "pellum_node::api").
//
//   inline const base::Logger kLog{"libp2p"};
//   kLog.info("listening on {}", addr);
//   kLog.log(base::LogLevel::info, {{"peer_id", id}}, "connected to {}", addr);
//
// A line is: UTC time, level, target, message, then the fields as name=value.
// Control characters in messages and field values are escaped, so every event
// stays one line whatever text a peer managed to get into it.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace base {

enum class LogLevel { trace = 0, debug, info, warn, error, off };

// One name=value pair of an event.
struct LogField {
  std::string_view name;
  std::string value;
};

namespace log {

// The filter used when PELLUM_LOG is unset or does not parse.
inline constexpr std::string_view kDefaultFilter = "pellum_node=info,libp2p=warn";

// Installs the logger: reads the filter (the text of PELLUM_LOG, or empty for
// the default) and decides on colour (off when NO_COLOR is non-empty). Safe to
// call more than once; the last call wins. Returns false when `filter` did not
// parse and the default was used instead.
bool init(std::string_view filter, bool colour);
// init() from the process environment (PELLUM_LOG, NO_COLOR).
bool init_from_env();

bool enabled(std::string_view target, LogLevel level);
void write(std::string_view target, LogLevel level, std::string_view message);
void write(std::string_view target, LogLevel level, std::string_view message, std::span<const LogField> fields);

}  // namespace log

class Logger {
 public:
  explicit constexpr Logger(std::string_view target) : target_(target) {}
  std::string_view target() const { return target_; }

  bool enabled(LogLevel level) const { return log::enabled(target_, level); }

  template <class... A>
  void trace(fmt::format_string<A...> f, A&&... a) const { emit(LogLevel::trace, f, std::forward<A>(a)...); }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const { emit(LogLevel::debug, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const { emit(LogLevel::info, f, std::forward<A>(a)...); }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) const { emit(LogLevel::warn, f, std::forward<A>(a)...); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const { emit(LogLevel::error, f, std::forward<A>(a)...); }

  // An event with fields.
  template <class... A>
  void log(LogLevel level, std::initializer_list<LogField> fields, fmt::format_string<A...> f, A&&... a) const {
    if (!log::enabled(target_, level)) return;
    log::write(target_, level, fmt::format(f, std::forward<A>(a)...), std::span(fields.begin(), fields.size()));
  }

 private:
  template <class... A>
  void emit(LogLevel level, fmt::format_string<A...> f, A&&... a) const {
    if (!log::enabled(target_, level)) return;
    log::write(target_, level, fmt::format(f, std::forward<A>(a)...));
  }
  std::string_view target_;
};

}  // namespace base
