/*
 * Takes a non-blocking flock on a file in the log folder and hands the open descriptor to the
 * returned object, whose destructor closes it and so drops the lock.
 */
#include "core/log_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace node {

base::Result<LogDirLock> LogDirLock::take(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(base::Error(fmt::format("cannot create log folder {}: {}", dir.string(), ec.message())));
  const std::filesystem::path path = dir / kFileName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return base::fail(base::Error(fmt::format("cannot open the lock {} of log folder {}: {}", path.string(),
                                              dir.string(), std::strerror(errno))));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return base::fail(base::Error(fmt::format(
          "log folder {} is in use by another pellum-node (it holds {}); give each node its own --log-dir",
          dir.string(), path.string())));
    }
    return base::fail(
        base::Error(fmt::format("cannot lock {} of log folder {}: {}", path.string(), dir.string(), std::strerror(err))));
  }
  // The holder's process id, for whoever finds the folder in use.
  const std::string pid = fmt::format("{}\n", ::getpid());
  // Written only once the lock is held, so a refused process leaves the holder's id in place.
  // Without the truncation, "7\n" over "12345\n" would leave "345" behind it. A failure here is
  // ignored, since the lock does not depend on the text.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return LogDirLock(fd);
}

LogDirLock::~LogDirLock() {
  // A moved-from object holds -1, so it does not close the descriptor its successor owns.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace node
