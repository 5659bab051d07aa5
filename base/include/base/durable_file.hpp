// Durable replacement of a whole file, and bounded reads of one: every state
// file of the node goes through here.
//
// The bytes go to a new temporary file beside the target, are synced, and the
// temporary is renamed over the target; then the directory is synced so the
// rename itself survives a crash. A crash, a full disk or any failure leaves
// either the old file or the new one, never a truncated mix, and no temporary
// behind. A symbolic link at the target is replaced by the file, never
// followed. The new file keeps the permission bits and the POSIX access ACL
// of the regular file it replaces (and, when the node runs as root, its owner
// and group), so an operator's 0600, or a grant to one other user, stays as
// it was: a rename of a file without the ACL would hand the ACL mask's bits
// to the whole group. A file that did not exist is created 0600, since what
// the node keeps is agent data.
//
// Reads take regular files only: a FIFO, a device or a socket in a file's
// place is refused at once instead of blocking the caller (the open never
// waits for a writer), and no read takes more than its caller's bound.
//
//   if (auto st = base::write_file_atomically(dir / "state.json", text); !st) log(st.error());
//   base::write_file_atomically_at(dir_fd, "SKILL.toml", text);   // a directory already open
//   auto text = base::read_regular_file(dir / "state.json", base::kMaxReadBackBytes);
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "base/error.hpp"

namespace base {

// "No such file or directory (os error 2)": the system's description of an
// errno value with its number.
std::string os_error_text(int err);

// Permission bits of a file the helpers create where none was.
inline constexpr mode_t kNewFileMode = 0600;

// The bound of every file the node reads back (its state files, the agent's
// workspace files): far above what the node writes itself, so only a file
// that something else filled meets it, and no reply holds more.
inline constexpr std::size_t kMaxReadBackBytes = std::size_t{16} << 20;

base::Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The same for the entry `name` (one path component) of the directory open
// as `dir_fd`, so a caller that has checked where the directory is writes
// exactly there, whatever happens to the path meanwhile.
base::Status write_file_atomically_at(int dir_fd, std::string_view name, std::string_view bytes);

// Why a bounded read failed; the error's kind.
enum class FileErrc {
  not_found = 1,  // no such file
  not_regular,    // a directory, FIFO, device or socket in the file's place
  too_large,      // more bytes than the caller's bound
  io,             // the open or a read failed (the message says why)
};
std::error_code make_error_code(FileErrc kind);

// Flags for opening a file that read_regular_file will take: never waits for
// a FIFO's writer and never makes a terminal the process's own.
inline constexpr int kReadOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The whole content of the file open as `fd` (read from its current
// position): refused with not_regular unless it is a regular file, and with
// too_large once it holds more than `max_bytes`.
base::Result<std::string> read_regular_file(int fd, std::size_t max_bytes);
// The same for a path, opened with kReadOpenFlags (a link is followed; the
// caller decides where the path may lead). A missing file is not_found.
base::Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace base

template <>
struct std::is_error_code_enum<base::FileErrc> : std::true_type {};
