// The exempt-agent set and its file "exempt_agents.json".
//
// The operator names agents on the command line or through the admin routes;
// every change rewrites the whole file, from which the node refills the set
// at its next start. The file is one compact JSON array of 64-digit
// lower-case hex ids.
//
//   api::ExemptAgentSet ids;
//   api::load_exempt_agents(dir / "exempt_agents.json", ids);
//   api::add_configured_exempt_agents(config.exempt_agents, ids);
//   api::save_exempt_agents(dir / "exempt_agents.json", ids);
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>

#include "api/log.hpp"
#include "base/durable_file.hpp"
#include "base/error.hpp"

namespace api {

using ExemptAgentId = std::array<uint8_t, 32>;
// The ids of the shared set (`ExemptAgents::ids` of the API state).
using ExemptAgentSet = std::set<ExemptAgentId>;

inline constexpr std::string_view kExemptAgentsFile = "exempt_agents.json";
// The loader reads no more: 16 MiB is some 250000 ids.
inline constexpr std::size_t kMaxExemptFileBytes = base::kMaxReadBackBytes;

// The file's text: a compact JSON array of lower-case hex ids, "[]" when empty.
std::string exempt_agents_json(const ExemptAgentSet& ids);

// Writes the file through base::write_file_atomically, so a crash or a full
// disk leaves either the old file or the new one, never a truncated one that
// would empty the set at the next start. A failure is logged as a warning and otherwise ignored: the set
// in memory keeps the change and the file keeps the last complete state.
void save_exempt_agents(const std::filesystem::path& path, const ExemptAgentSet& ids);

// Adds the ids of the file to `ids`: a missing or unreadable file (one that
// is not a regular file, or larger than kMaxExemptFileBytes, with a warning),
// or one that is not a JSON array of texts, adds nothing; entries that are not 64
// hex digits are skipped. Each id read logs "Loaded exempt agent from
// persist: {}" to `log` (the node's log at start-up).
void load_exempt_agents(const std::filesystem::path& path, ExemptAgentSet& ids, const base::Logger& log = kLog);

// Adds the ids named on the command line (--exempt-agents), in order: one
// that is not hex, or not 32 bytes once decoded, is skipped with a warning;
// one not yet in the set logs "Registered exempt agent: {}".
void add_configured_exempt_agents(std::span<const std::string> texts, ExemptAgentSet& ids,
                                  const base::Logger& log = kLog);

}  // namespace api
