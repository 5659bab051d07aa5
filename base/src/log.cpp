#include "base/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/text.hpp"

namespace base::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  LogLevel level;
};

struct State {
  std::vector<Directive> directives;  // most specific first
  std::shared_ptr<spdlog::logger> logger;
  bool colour;
};

std::shared_mutex g_mutex;
State* g_state = nullptr;
// States replaced by a later init() stay alive: other threads may still be
// writing through them, and init runs once or twice per process.
std::vector<std::unique_ptr<State>> g_retired;

std::optional<LogLevel> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, LogLevel> kLevels[] = {
      {"trace", LogLevel::trace}, {"debug", LogLevel::debug}, {"info", LogLevel::info},
      {"warn", LogLevel::warn},   {"error", LogLevel::error}, {"off", LogLevel::off}};
  for (auto [name, level] : kLevels) {
    if (ascii_iequals(s, name)) return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // "debug" alone sets every target; "target" alone enables it fully.
      if (auto level = parse_level(item)) {
        out.push_back({"", *level});
      } else {
        out.push_back({std::string(item), LogLevel::trace});
      }
      continue;
    }
    std::string_view target = trim(item.substr(0, eq));
    auto level = parse_level(trim(item.substr(eq + 1)));
    if (target.empty() || !level) return std::nullopt;
    out.push_back({std::string(target), *level});
  }
  if (out.empty()) return std::nullopt;
  // The longest target decides, so sort by target length, longest first.
  std::stable_sort(out.begin(), out.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return out;
}

bool matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::trace: return "TRACE";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return " INFO";
    case LogLevel::warn: return " WARN";
    case LogLevel::error: return "ERROR";
    case LogLevel::off: break;
  }
  return "";
}

const char* level_colour(LogLevel l) {
  switch (l) {
    case LogLevel::trace: return "\x1b[35m";
    case LogLevel::debug: return "\x1b[34m";
    case LogLevel::info: return "\x1b[32m";
    case LogLevel::warn: return "\x1b[33m";
    case LogLevel::error: return "\x1b[31m";
    case LogLevel::off: break;
  }
  return "";
}

spdlog::level::level_enum to_spdlog(LogLevel l) {
  switch (l) {
    case LogLevel::trace: return spdlog::level::trace;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::off: break;
  }
  return spdlog::level::off;
}

}  // namespace

bool init(std::string_view filter, bool colour) {
  auto parsed = filter.empty() ? std::nullopt : parse_filter(filter);
  bool ok = filter.empty() || parsed.has_value();
  if (!parsed) parsed = parse_filter(kDefaultFilter);

  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>("pellum", std::move(sink));
  // Time in UTC with microseconds, then level, target and message (write()).
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v",
                                                                    spdlog::pattern_time_type::utc));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);

  auto state = std::make_unique<State>(State{std::move(*parsed), std::move(logger), colour});
  std::unique_lock lock(g_mutex);
  g_state = state.get();
  g_retired.push_back(std::move(state));
  return ok;
}

bool init_from_env() {
  const char* filter = std::getenv("PELLUM_LOG");
  const char* no_color = std::getenv("NO_COLOR");
  bool colour = no_color == nullptr || *no_color == '\0';
  return init(filter ? std::string_view(filter) : std::string_view{}, colour);
}

bool enabled(std::string_view target, LogLevel level) {
  if (level == LogLevel::off) return false;
  std::shared_lock lock(g_mutex);
  if (g_state == nullptr) return false;
  for (const auto& d : g_state->directives) {
    if (matches(d.target, target)) return level >= d.level;
  }
  return false;
}

namespace {

// Newlines and escape sequences from outside must not forge lines or drive
// the terminal; tabs pass.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if ((u < 0x20 && c != '\t') || u == 0x7f) out += fmt::format("\\x{:02x}", u);
    else out.push_back(c);
  }
}

}  // namespace

void write(std::string_view target, LogLevel level, std::string_view message) { write(target, level, message, {}); }

void write(std::string_view target, LogLevel level, std::string_view message, std::span<const LogField> fields) {
  std::shared_lock lock(g_mutex);
  if (g_state == nullptr) return;
  bool colour = g_state->colour;
  std::string line;
  line.reserve(message.size() + 64);
  if (colour) line += level_colour(level);
  line += level_name(level);
  line += colour ? "\x1b[0m \x1b[2m" : " ";
  line += target;
  line += colour ? ":\x1b[0m " : ": ";
  append_escaped(line, message);
  for (const auto& f : fields) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += f.name;
    line += colour ? "\x1b[0m=" : "=";
    append_escaped(line, f.value);
  }
  g_state->logger->log(to_spdlog(level), "{}", line);
}

}  // namespace base::log
