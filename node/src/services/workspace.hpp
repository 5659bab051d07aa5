// Workspace: the agent runtime's directory beside the node, with its skills
// ("skills/<name>/SKILL.toml"), its memory ("MEMORY.md") and its persona
// ("PERSONA.md").
//
// Requests name only a skill or one of the two files, never a path, and
// every entry is opened beneath the workspace root: a symbolic link is
// followed only while it stays beneath (inside "skills" for a skill), so a
// link planted in the workspace can never make the node read, write or
// delete anything outside it. A write through a link replaces the link's
// target, as a read through it shows the target. Files are replaced whole
// through a synced temporary and a rename (keeping the replaced file's mode
// and access ACL; new ones are 0600). Nothing is cached; every call looks at
// the disk. Every call is
// blocking file work: the API runs them on its blocking pool.
//
//   services::Workspace ws(workspace_dir);
//   auto written = ws.write_skill("weather", toml_text);
//   auto memory = ws.read_file(services::AgentFile::memory);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"

namespace services {

// The kinds of a failed workspace operation; callers turn each into their
// answer. An error the workspace met below (a write, a read, a removal) is the
// cause, its own kind kept there.
enum class WorkspaceErrc {
  no_skills_dir = 1,  // removal: the skills directory does not exist
  not_found,          // removal: no such skill
  outside_workspace,  // the entry is a link that leads out of where it must stay
  create_dir,         // a directory could not be created or opened
  write,              // the file could not be written
  read,               // the file could not be read, or is not UTF-8
  remove,             // the skill could not be removed
};
std::string_view name_of(WorkspaceErrc kind);
std::error_code make_error_code(WorkspaceErrc kind);

// The two text files at the top of the workspace.
enum class AgentFile { memory, persona };
// "MEMORY.md" or "PERSONA.md".
std::string_view file_name(AgentFile file);

class Workspace {
 public:
  // `root` may be relative (to the working directory) and need not exist yet.
  explicit Workspace(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // The directories in "skills", in byte order of their names (shown as
  // UTF-8, bad bytes as U+FFFD). Links, files and unreadable entries are
  // not listed; a missing or unreadable skills directory lists nothing.
  std::vector<std::string> list_skills() const;

  // Writes "skills/<name>/SKILL.toml", creating the workspace, "skills" and
  // the skill's directory as needed; a SKILL.toml that is a link is written
  // through to its target, inside "skills". `name` must be a valid skill
  // name.
  base::Status write_skill(std::string_view name, std::string_view content) const;

  // Removes "skills/<name>" and everything below it; a skill entry that is a
  // link is removed as a link, its target untouched.
  base::Status remove_skill(std::string_view name) const;

  // The file's text; "" when it (or the workspace) does not exist. Anything
  // but a regular file, or one larger than base::kMaxReadBackBytes, is a read
  // fault whose cause has a base::FileErrc kind; nothing waits for a FIFO.
  // The agent runtime owns these files and may grow them past what a write
  // through the API may hold: only the node's common bound applies.
  base::Result<std::string> read_file(AgentFile file) const;
  // Replaces the file's content; the workspace directory must exist. A
  // file that is a link is written through to its target (beneath the
  // workspace; a link out of it is refused).
  base::Status write_file(AgentFile file, std::string_view text) const;

  // Removal walks at most this many directory levels below a skill, so a
  // hostile tree cannot exhaust the node's descriptors or stack.
  static constexpr int kMaxRemoveDepth = 128;

 private:
  std::filesystem::path root_;
};

}  // namespace services

template <>
struct std::is_error_code_enum<services::WorkspaceErrc> : std::true_type {};
