// AgentProcess: the agent runtime's process, as the application registered it.
//
// The node never starts or watches the runtime; the application tells it
// the runtime's pid, and a skill reload sends that process SIGTERM. A pid
// alone could name another process by the time of the signal (pids are
// reused), so registration opens a pidfd, which keeps naming the same
// process: once that process is gone, signalling it fails instead of
// reaching whatever took its pid.
//
//   services::AgentProcess process;
//   if (auto refused = process.register_pid(pid); !refused) ...;
//   if (auto p = process.current()) p->terminate();
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace services {

// The real user id of process `pid`, read from "/proc/<pid>/status": the
// first field of its first "Uid:" line. Nothing when the file cannot be read
// or holds no such number.
std::optional<std::uint32_t> proc_uid(std::uint32_t pid);
// The same rule on the text of a status file.
std::optional<std::uint32_t> uid_from_status(std::string_view status);

// One registered process.
class RegisteredProcess {
 public:
  RegisteredProcess(std::uint32_t pid, base::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  std::uint32_t pid() const { return pid_; }
  // Sends SIGTERM to the process, if it still exists.
  base::Status terminate() const;

 private:
  std::uint32_t pid_;
  base::UniqueFd pidfd_;
};

class AgentProcess {
 public:
  // Pids below this belong to the system's own early processes.
  static constexpr std::uint32_t kMinPid = 1024;
  static constexpr std::uint32_t kMaxPid = 4194304;  // the kernel's largest pid_max

  enum class Refusal {
    out_of_range,  // pid outside kMinPid..kMaxPid
    not_found,     // no such process, or its status cannot be read
    other_user,    // it runs under another real user id than the node
  };

  // Registers `pid`, replacing any earlier registration.
  std::expected<void, Refusal> register_pid(std::uint32_t pid);

  // The registered process, if any; it stays registered whatever a signal does.
  std::shared_ptr<const RegisteredProcess> current() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const RegisteredProcess> current_;
};

}  // namespace services
