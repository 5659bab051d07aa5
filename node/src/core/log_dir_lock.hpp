// LogDirLock: one node a log folder. The folder holds what the node writes
// as it runs (the day's envelope log and the paths beside it, the exempt
// agents, the portfolio history); two nodes on one folder would append to
// one day's file, cut each other's records in flight at start and mark each
// other's nonces as their own. The node takes an exclusive lock on
// "pellum-node.lock" in the folder before it reads or writes anything there,
// and holds it for the life of the process (the system drops it when the
// process ends, however it ends).
//
//   auto lock = LogDirLock::take(config.log_dir);
//   if (!lock) return base::fail(std::move(lock.error()));   // in use
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace node {

class LogDirLock {
 public:
  static constexpr const char* kFileName = "pellum-node.lock";

  // Creates the folder when missing. Fails when another process holds the
  // lock, or the lock file cannot be opened.
  static base::Result<LogDirLock> take(const std::filesystem::path& dir);

  LogDirLock(LogDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LogDirLock& operator=(LogDirLock&&) = delete;
  LogDirLock(const LogDirLock&) = delete;
  ~LogDirLock();

 private:
  explicit LogDirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace node
