// The exempt-agent set and its file "exempt_agents.json".
//
// The operator names agents on the command line or through the admin routes;
// every change rewrites the whole file, from which the node refills the set
// at its next start. The file is one compact JSON array of 64-digit
// lower-case hex ids.
//
//   api::ExemptAgentSet ids;
//   api::load_exempt_agents(dir / "exempt_agents.json", ids);
//   api::save_exempt_agents(dir / "exempt_agents.json", ids);
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "base/error.hpp"

namespace api {

using ExemptAgentId = std::array<uint8_t, 32>;
// The ids of the shared set (`ExemptAgents::ids` of the API state).
using ExemptAgentSet = std::set<ExemptAgentId>;

inline constexpr std::string_view kExemptAgentsFile = "exempt_agents.json";

// The file's text: a compact JSON array of lower-case hex ids, "[]" when empty.
std::string exempt_agents_json(const ExemptAgentSet& ids);

// Writes the file through base::write_file_atomically, so a crash or a full
// disk leaves either the old file or the new one, never a truncated one that
// would empty the set at the next start. A failure is logged as a warning and otherwise ignored: the set
// in memory keeps the change and the file keeps the last complete state.
void save_exempt_agents(const std::filesystem::path& path, const ExemptAgentSet& ids);

// Adds the ids of the file to `ids`: a missing or unreadable file, or one
// that is not a JSON array of texts, adds nothing; entries that are not 64
// hex digits are skipped. Each id read logs "Loaded exempt agent from
// persist: {}".
void load_exempt_agents(const std::filesystem::path& path, ExemptAgentSet& ids);

}  // namespace api
