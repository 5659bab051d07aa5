/*
 * Registers a process by pid once it proves to run under the node's own real user, and signals it
 * later through its pidfd. register_pid works on locals and takes the mutex only to swap the
 * pointer, so a refused pid leaves the earlier registration in place. A caller still holding the
 * pointer from current() keeps that pidfd open across a replacement.
 */
#include "services/agent_process.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "base/durable_file.hpp"
#include "base/utf8.hpp"

namespace services {
namespace {

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// For "Uid:\t1000\t1001\t1001\t1001" the tag and the tab are dropped and the field ends at the
// next tab, giving 1000, the real uid.
std::optional<std::uint32_t> uid_from_status(std::string_view status) {
  while (!status.empty()) {
    const auto end = status.find('\n');
    std::string_view line = status.substr(0, end);
    // A last line without a newline empties the rest, which ends the loop.
    status = end == std::string_view::npos ? std::string_view{} : status.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    std::size_t n = 0;
    while (n < line.size() && !is_space(line[n])) ++n;
    std::string_view field = line.substr(0, n);
    // std::from_chars takes no leading plus sign, so one is dropped here.
    if (field.starts_with('+')) field.remove_prefix(1);
    std::uint32_t uid = 0;
    auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), uid);
    // The number must fill the whole field: "10x" or 4294967296 yields nothing, and no later line
    // is tried.
    if (field.empty() || ec != std::errc{} || ptr != field.data() + field.size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> proc_uid(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string status = text.str();
  if (!base::valid_utf8(status)) return std::nullopt;
  return uid_from_status(status);
}

base::Status RegisteredProcess::terminate() const {
  if (pidfd_send_signal(pidfd_.get(), SIGTERM) != 0) return base::fail(base::os_error_text(errno));
  return {};
}

std::expected<void, AgentProcess::Refusal> AgentProcess::register_pid(std::uint32_t pid) {
  if (pid < kMinPid || pid > kMaxPid) return std::unexpected(Refusal::out_of_range);
  // The pidfd first, then the owner: if the process is still there after
  // the status was read, the status was its own and not a successor's.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!pidfd) return std::unexpected(Refusal::not_found);
  const auto uid = proc_uid(pid);
  if (!uid) return std::unexpected(Refusal::not_found);
  if (*uid != ::getuid()) return std::unexpected(Refusal::other_user);
  // Signal 0 delivers nothing and only tests for existence. Only ESRCH refuses, since another
  // error does not say the process is gone.
  if (pidfd_send_signal(pidfd.get(), 0) != 0 && errno == ESRCH) return std::unexpected(Refusal::not_found);
  auto registered = std::make_shared<const RegisteredProcess>(pid, std::move(pidfd));
  std::lock_guard lock(mutex_);
  current_ = std::move(registered);
  return {};
}

std::shared_ptr<const RegisteredProcess> AgentProcess::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace services
