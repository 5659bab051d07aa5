#include "base/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>

#include "base/unique_fd.hpp"

namespace base {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

base::Status write_file_atomically_at(int dir_fd, std::string_view name, std::string_view bytes) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return base::fail("not a file name: '" + std::string(name) + "'");
  static std::atomic<std::uint64_t> counter{0};
  // A leading dot keeps the temporary out of directory listings; pid and
  // counter keep concurrent writers of one file apart.
  const std::string target(name);
  const std::string tmp =
      "." + target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));

  UniqueFd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return base::fail(os_error_text(errno));
  auto discard = [&](int err) {
    fd.reset();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return base::fail(os_error_text(err));
  };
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

}  // namespace base
