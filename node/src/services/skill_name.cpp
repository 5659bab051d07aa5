#include "services/skill_name.hpp"

#include <algorithm>
#include <array>

namespace services {
namespace {

// Skills the agent runtime ships itself; the API must never replace them.
constexpr std::array<std::string_view, 9> kReservedNames = {
    "web", "bags", "cpmm", "trade", "health", "phone-ui", "launchlab", "pellum-mesh", "skill_manager",
};

bool allowed_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

}  // namespace

std::optional<std::string_view> validate_skill_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxSkillNameLength) return "skill name must be 1\u201364 chars";
  if (name.front() == '-' || name.front() == '_') return "skill name must start with a letter or digit";
  // Bytes, not characters: every byte of a non-ASCII character fails here.
  if (!std::all_of(name.begin(), name.end(), allowed_char))
    return "skill name may only contain lowercase letters, digits, hyphens, underscores";
  if (std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end())
    return "reserved skill name \u2014 cannot be overwritten via the API";
  return std::nullopt;
}

}  // namespace services
