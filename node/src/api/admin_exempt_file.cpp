#include "api/admin_exempt_file.hpp"

#include <nlohmann/json.hpp>

#include "base/durable_file.hpp"
#include "base/hex.hpp"
#include "api/log.hpp"

namespace api {
namespace {

// A path as a quoted text with '"' and '\' escaped, as the warning shows it.
std::string quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string exempt_agents_json(const ExemptAgentSet& ids) {
  std::string out = "[";
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += base::to_hex(id);
    out += '"';
  }
  out += ']';
  return out;
}

void save_exempt_agents(const std::filesystem::path& path, const ExemptAgentSet& ids) {
  const std::string text = exempt_agents_json(ids);
  if (auto written = base::write_file_atomically(path, text); !written) {
    kLog.warn("Failed to persist exempt_agents to {}: {}", quoted(path), written.error().to_string());
  }
}

void load_exempt_agents(const std::filesystem::path& path, ExemptAgentSet& ids, const base::Logger& log) {
  // Read at start-up on the node's thread: a FIFO in the file's place must
  // not stop the start, nor a huge file fill its memory.
  auto text = base::read_regular_file(path, kMaxExemptFileBytes);
  if (!text) {
    if (text.error().kind() != base::FileErrc::not_found)
      log.warn("Ignoring exempt_agents file {}: {}", quoted(path), text.error().to_string());
    return;
  }
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Only an array of texts counts; one other element voids the whole file.
  if (!doc.is_array()) return;
  for (const auto& entry : doc) {
    if (!entry.is_string()) return;
  }
  for (const auto& entry : doc) {
    const auto& text = entry.get_ref<const std::string&>();
    const auto bytes = base::from_hex(text);
    if (!bytes || bytes->size() != 32) continue;
    ExemptAgentId id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    ids.insert(id);
    log.info("Loaded exempt agent from persist: {}", text);
  }
}

void add_configured_exempt_agents(std::span<const std::string> texts, ExemptAgentSet& ids, const base::Logger& log) {
  for (const auto& text : texts) {
    const auto bytes = base::from_hex(text);
    if (!bytes) {
      log.warn("Invalid hex for exempt agent: {}", text);
      continue;
    }
    if (bytes->size() != 32) {
      log.warn("Invalid exempt agent length (expected 32 bytes): {}", text);
      continue;
    }
    ExemptAgentId id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    if (ids.insert(id).second) log.info("Registered exempt agent: {}", text);
  }
}

}  // namespace api
