// Durable replacement of a whole file: every state file of the node goes
// through here.
//
// The bytes go to a new temporary file beside the target, are synced, and the
// temporary is renamed over the target; then the directory is synced so the
// rename itself survives a crash. A crash, a full disk or any failure leaves
// either the old file or the new one, never a truncated mix, and no temporary
// behind. A symbolic link at the target is replaced by the file, never
// followed.
//
//   if (auto st = base::write_file_atomically(dir / "state.json", text); !st) log(st.error());
//   base::write_file_atomically_at(dir_fd, "SKILL.toml", text);   // a directory already open
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// "No such file or directory (os error 2)": the system's description of an
// errno value with its number.
std::string os_error_text(int err);

base::Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The same for the entry `name` (one path component) of the directory open
// as `dir_fd`, so a caller that has checked where the directory is writes
// exactly there, whatever happens to the path meanwhile.
base::Status write_file_atomically_at(int dir_fd, std::string_view name, std::string_view bytes);

}  // namespace base
