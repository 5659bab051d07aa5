#include "api/admin_exempt_file.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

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
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return;
  const nlohmann::json doc = nlohmann::json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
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
