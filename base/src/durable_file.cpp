#include "base/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/unique_fd.hpp"

namespace base {
namespace {

// Keeps concurrent writers of one file apart, together with the pid.
std::atomic<std::uint64_t> temporary_counter{0};

std::string_view name_of(FileErrc kind) {
  switch (kind) {
    case FileErrc::not_found:
      return "not_found";
    case FileErrc::not_regular:
      return "not_regular";
    case FileErrc::too_large:
      return "too_large";
    case FileErrc::io:
      return "io";
  }
  return "unknown";
}

std::unexpected<Error> file_error(FileErrc kind, std::string message) {
  return std::unexpected(Error(std::move(message)).with_kind(kind));
}

std::string_view type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The extended attribute that holds a file's POSIX access ACL, in the
// kernel's own encoding: copied as it stands, it grants exactly what it did.
constexpr const char* kAccessAcl = "system.posix_acl_access";

// The access ACL of the regular file `name` of `dir_fd`; "" when it has
// none (or its file system keeps none). Read through a descriptor that
// cannot follow a link or wait on a FIFO; a file the node may not read is
// looked at through its O_PATH descriptor's /proc entry. An ACL that cannot
// be read fails the write: without it the group would gain the mask's bits.
base::Result<std::string> access_acl_of(int dir_fd, const std::string& name) {
  int raw = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const bool by_path = raw < 0 && errno == EACCES;
  if (by_path) raw = ::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  // Gone since the look at it: the write makes a new file.
  if (raw < 0) {
    if (errno == ENOENT) return std::string();
    return base::fail(os_error_text(errno));
  }
  UniqueFd fd(raw);
  const std::string proc_path = by_path ? "/proc/self/fd/" + std::to_string(raw) : std::string();
  auto get = [&](char* buffer, std::size_t size) {
    return proc_path.empty() ? ::fgetxattr(fd.get(), kAccessAcl, buffer, size)
                             : ::getxattr(proc_path.c_str(), kAccessAcl, buffer, size);
  };
  // The size may change between the two calls: a grown ACL is asked for again.
  for (;;) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) return std::string();
      return base::fail(os_error_text(errno));
    }
    std::string acl(static_cast<std::size_t>(size), '\0');
    const ssize_t n = get(acl.data(), acl.size());
    if (n >= 0) {
      acl.resize(static_cast<std::size_t>(n));
      return acl;
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::string();
    if (errno != ERANGE) return base::fail(os_error_text(errno));
  }
}

}  // namespace

std::error_code make_error_code(FileErrc kind) {
  static const KindCategory<FileErrc> category("file", name_of);
  return {static_cast<int>(kind), category};
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

base::Status write_file_atomically_at(int dir_fd, std::string_view name, std::string_view bytes) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return base::fail("not a file name: '" + std::string(name) + "'");
  // A leading dot keeps the temporary out of directory listings.
  const std::string target(name);
  const std::string tmp = "." + target + ".tmp." + std::to_string(::getpid()) + "." +
                          std::to_string(temporary_counter.fetch_add(1));

  // What the new file replaces: a regular file hands on its permission bits,
  // its access ACL (and, for root, its owner), so a rewrite never widens who
  // may read it. A link, or nothing, gives a new file of the node's own.
  struct stat old {};
  const bool replaces_file = ::fstatat(dir_fd, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  std::string acl;
  if (replaces_file) {
    auto got = access_acl_of(dir_fd, target);
    if (!got) return std::unexpected(std::move(got.error()));
    acl = std::move(*got);
  }

  UniqueFd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode));
  if (!fd) return base::fail(os_error_text(errno));
  auto discard = [&](int err) {
    fd.reset();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return base::fail(os_error_text(err));
  };
  if (replaces_file) {
    // Set-id bits are not handed on: the content is new, and from a client.
    if (::geteuid() == 0 && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
      return discard(errno);
    if (::fchmod(fd.get(), old.st_mode & 0777) != 0) return discard(errno);
    // After the mode: the ACL sets the group bits to its mask again.
    if (!acl.empty() && ::fsetxattr(fd.get(), kAccessAcl, acl.data(), acl.size(), 0) != 0) return discard(errno);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return discard(errno);
  if (::close(fd.release()) != 0) return discard(errno);
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, target.c_str()) != 0) return discard(errno);
  // Make the rename itself durable; the new file is complete either way.
  ::fsync(dir_fd);
  return {};
}

base::Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return base::fail(os_error_text(errno));
  return write_file_atomically_at(dir_fd.get(), path.filename().native(), bytes);
}

base::Result<std::string> read_regular_file(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return file_error(FileErrc::io, os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return file_error(FileErrc::not_regular, std::string(type_name(st.st_mode)));
  const auto too_large = [max_bytes] {
    return file_error(FileErrc::too_large, "larger than the read limit of " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  // The size may change while we read: one byte past the bound is enough to
  // know the file is too large, and nothing more is taken.
  char buffer[65536];
  for (;;) {
    const std::size_t want = std::min(sizeof buffer, max_bytes - text.size() + 1);
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return file_error(FileErrc::io, os_error_text(errno));
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

base::Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), kReadOpenFlags));
  if (!fd) return file_error(errno == ENOENT ? FileErrc::not_found : FileErrc::io, os_error_text(errno));
  return read_regular_file(fd.get(), max_bytes);
}

}  // namespace base
