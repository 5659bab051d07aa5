// The name of a skill in the agent's workspace.
//
// A skill lives in the directory "skills/<name>" of the workspace, so the
// name is also a path component: the rule below admits only names that can
// never step out of that directory or collide with the runtime's own
// built-in skills.
//
//   if (auto problem = services::validate_skill_name(name)) return refuse(422, *problem);
#pragma once

#include <optional>
#include <string_view>

namespace services {

inline constexpr std::size_t kMaxSkillNameLength = 64;

// Nothing when `name` is a valid skill name, else the message of the first
// rule it breaks: 1 to 64 bytes, a letter or digit first, then only "a"-"z",
// "0"-"9", "_" and "-", and none of the runtime's reserved names.
std::optional<std::string_view> validate_skill_name(std::string_view name);

}  // namespace services
