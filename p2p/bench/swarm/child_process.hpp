// Peers in processes of their own, driven over stdin and stdout one line at a
// time, for the benchmarks that compare our stack with js-libp2p under the
// same harness.
//
//   ChildProcess server({node, script, "server"});
//   auto listen = server.line_with("LISTEN ", std::chrono::seconds(20));
//   client.send("upload 67108864");
//   auto done = client.next_line(std::chrono::seconds(60));
//
// A child dies with us (PR_SET_PDEATHSIG) and with its handle: the
// destructor closes its stdin, waits a moment, then kills it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace p2p::bench {

// Where the js peers live; PELLUM_SOURCE_DIR is the repository root.
inline std::string interop_dir() { return std::string(PELLUM_SOURCE_DIR) + "/tests/interop"; }
inline std::string node_binary() { return interop_dir() + "/node_modules/.bin/node"; }

// Empty when the js peers can run, else what is missing and how to get it.
inline std::string js_missing() {
  for (const auto& p : {node_binary(), interop_dir() + "/node_modules/libp2p/package.json",
                        interop_dir() + "/node_modules/@chainsafe/libp2p-yamux/package.json"}) {
    if (::access(p.c_str(), R_OK) != 0)
      return "missing " + p + ": the js-libp2p peers need tests/interop/node_modules (run tests/interop/setup)";
  }
  return {};
}

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      for (auto& e : env) ::putenv(e.data());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      std::fprintf(stderr, "cannot run %s\n", args[0]);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    name_ = argv.size() > 1 ? argv[0] + " " + argv[1] : argv[0];
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void send(const std::string& line) {
    std::string l = line + "\n";
    if (stdin_ < 0 || ::write(stdin_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
      throw std::runtime_error("cannot write to " + name_);
  }

  // The next line the child prints, or nothing after `limit` or at its end.
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(stdout_);
        stdout_ = -1;
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The first line starting with `prefix`; lines before it are dropped.
  std::optional<std::string> line_with(const std::string& prefix, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto l = next_line(std::max(left, std::chrono::milliseconds(0)));
      if (!l) return std::nullopt;
      if (l->rfind(prefix, 0) == 0) return l;
      std::fprintf(stderr, "%s: %s\n", name_.c_str(), l->c_str());
    }
  }

  // Sends a command and waits for its answer line ("DONE ..." or "FAILED ...").
  std::optional<std::string> ask(const std::string& cmd, std::chrono::milliseconds limit) {
    send(cmd);
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto l = next_line(std::max(left, std::chrono::milliseconds(0)));
      if (!l) return std::nullopt;
      if (l->rfind("DONE ", 0) == 0 || l->rfind("FAILED", 0) == 0) return l;
      std::fprintf(stderr, "%s: %s\n", name_.c_str(), l->c_str());
    }
  }

  // Closes the child's stdin (it ends by itself), kills it after `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000)) {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (pid_ > 0) {
      auto until = std::chrono::steady_clock::now() + grace;
      int st = 0;
      while (::waitpid(pid_, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &st, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
    }
    if (stdout_ >= 0) {
      ::close(stdout_);
      stdout_ = -1;
    }
  }

  pid_t pid() const { return pid_; }

  // Time the child's threads spent runnable but waiting for a CPU, in
  // seconds (/proc/<pid>/schedstat; 0 where the kernel does not keep it).
  double run_queue_wait_seconds() const {
    if (pid_ <= 0) return 0;
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/schedstat").c_str(), "r");
    if (!f) return 0;
    unsigned long long run = 0, wait = 0;
    int n = std::fscanf(f, "%llu %llu", &run, &wait);
    std::fclose(f);
    return n == 2 ? static_cast<double>(wait) / 1e9 : 0;
  }

  // CPU time (user + system) the child has used so far, in seconds.
  double cpu_seconds() const {
    if (pid_ <= 0) return 0;
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
    if (!f) return 0;
    char buf[1024] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // Fields after the command name (which may hold spaces) start past the last ')'.
    std::string stat(buf, n);
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buf_;
  std::string name_;
};

}  // namespace p2p::bench
