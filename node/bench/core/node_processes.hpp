// What the benchmarks that run pellum-node processes share: the processes
// themselves (output read line by line, killed when the run ends or hangs),
// their CPU time and resident memory from /proc, a fake Solana JSON-RPC
// endpoint for their slot poll, free loopback ports and a scratch folder.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace node_bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::string node_bin() {
  if (const char* b = std::getenv("PELLUM_NODE_BIN"); b && *b) return b;
#ifdef PELLUM_NODE_BIN
  return PELLUM_NODE_BIN;
#else
  return "pellum-node";
#endif
}

inline std::mutex g_children_mu;
inline std::vector<pid_t> g_children;

inline void kill_children() {
  std::lock_guard lk(g_children_mu);
  for (pid_t p : g_children) ::kill(p, SIGKILL);
}

// Ends the run, children included, if a step hangs past the bound.
inline void arm_watchdog(const char* who, std::chrono::seconds bound) {
  std::thread([who, bound] {
    std::this_thread::sleep_for(bound);
    std::fprintf(stderr, "%s: watchdog: no end after %llds, killing the nodes\n", who,
                 static_cast<long long>(bound.count()));
    kill_children();
    std::_Exit(3);
  }).detach();
}

// A free TCP port on 127.0.0.1 (closed again at once; nothing else binds in
// the benchmark's own network namespace), never one handed out before in
// this run: the kernel may offer a port again once it is closed, and a
// hundred nodes take two hundred of them.
inline uint16_t free_port() {
  static std::mutex mu;
  static std::set<uint16_t> given;
  std::lock_guard lk(mu);
  for (;;) {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (uint16_t port = a.local_endpoint().port(); given.insert(port).second) return port;
  }
}

// The start-up lines of a node: its bootstrap multiaddress, its agent id and
// the API being up.
inline const std::regex kBootstrapLine{R"(Pellum bootstrap multiaddr: (\S+))"};
inline const std::regex kStartingLine{R"(Pellum node starting.*agent_id=([0-9a-f]{64}))"};
inline const std::regex kApiLine{R"(API listening on http://)"};

// One child process whose standard output and error are read line by line.
class NodeProcess {
 public:
  NodeProcess(const std::vector<std::string>& args, const std::vector<std::string>& env_extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      bool replaced = false;
      for (const auto& x : env_extra) {
        if (kv.substr(0, kv.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
      }
      if (!replaced) env.emplace_back(kv);
    }
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    spawned_at_ = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(devnull, 0);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(devnull);
    ::close(fds[1]);
    pid_ = pid;
    fd_ = fds[0];
    {
      std::lock_guard lk(g_children_mu);
      g_children.push_back(pid);
    }
    reader_ = std::thread([this] { read_lines(); });
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  ~NodeProcess() { stop(); }

  pid_t pid() const { return pid_; }
  Clock::time_point spawned_at() const { return spawned_at_; }

  // The first line matching `re` (waiting up to `bound`), with its groups.
  std::optional<std::smatch> wait_match(const std::regex& re, std::chrono::milliseconds bound,
                                        Clock::time_point* seen_at = nullptr) {
    std::unique_lock lk(mu_);
    size_t scanned = 0;
    auto end = Clock::now() + bound;
    for (;;) {
      for (; scanned < lines_.size(); ++scanned) {
        std::smatch m;
        if (std::regex_search(lines_[scanned].text, m, re)) {
          if (seen_at) *seen_at = lines_[scanned].at;
          return m;
        }
      }
      if (eof_ || cv_.wait_until(lk, end) == std::cv_status::timeout) {
        if (scanned == lines_.size()) return std::nullopt;
      }
    }
  }

  // The groups of the latest line so far that matches `re` (the whole match
  // first), if any.
  std::optional<std::vector<std::string>> last_match(const std::regex& re) {
    std::lock_guard lk(mu_);
    for (size_t i = lines_.size(); i-- > 0;) {
      std::smatch m;
      if (std::regex_search(lines_[i].text, m, re)) return std::vector<std::string>(m.begin(), m.end());
    }
    return std::nullopt;
  }

  // Lines seen so far that contain `needle`.
  size_t count(std::string_view needle) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.text.find(needle) != std::string::npos;
    return n;
  }

  std::string tail(size_t n) {
    std::lock_guard lk(mu_);
    std::string out;
    for (size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i) out += lines_[i].text + "\n";
    return out;
  }

  // The wait status once the process has ended by itself (it is reaped
  // here), else nothing.
  std::optional<int> ended() {
    if (!ended_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = status;
        std::lock_guard lk(g_children_mu);
        std::erase(g_children, pid_);
      }
    }
    return ended_;
  }

  // SIGTERM, then SIGKILL if the node is not gone after 5 s.
  void stop() {
    if (pid_ > 0 && ended_) {
      pid_ = -1;
    } else if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      auto end = Clock::now() + 5s;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
      std::lock_guard lk(g_children_mu);
      std::erase(g_children, pid_);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  struct Line {
    std::string text;
    Clock::time_point at;
  };

  void read_lines() {
    std::string partial;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      auto now = Clock::now();
      partial.append(buf, static_cast<size_t>(n));
      std::lock_guard lk(mu_);
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
        lines_.push_back({partial.substr(0, nl), now});
      }
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> ended_;
  int fd_ = -1;
  Clock::time_point spawned_at_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  bool eof_ = false;
};

inline double rss_mib(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return std::nan("");
}

// CPU time (user and system) a process has used so far, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nan("");
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string x; rest >> x;) fields.push_back(x);
  if (fields.size() < 13) return std::nan("");
  // utime and stime are fields 14 and 15 of the whole line.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Time a process's main thread spent runnable but waiting for a CPU so far,
// in seconds (/proc/<pid>/schedstat); NaN where the kernel does not keep it.
inline double run_queue_wait_seconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/schedstat", pid));
  unsigned long long run = 0, wait = 0;
  if (!(f >> run >> wait)) return std::nan("");
  return static_cast<double>(wait) / 1e9;
}

// Context switches (voluntary and forced) of every thread of a process so
// far, from /proc/<pid>/task/*/status: each is a thread going to sleep or
// being woken, so with CPU time it shows how much of a node's cost is
// wake-ups rather than work. Counts, unlike times, do not depend on how busy
// the machine is. NaN when the process is gone.
inline double context_switches(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks(fmt::format("/proc/{}/task", pid), ec);
  if (ec) return std::nan("");
  double total = 0;
  for (const auto& task : tasks) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// How a benchmark starts one pellum-node on loopback: its name, the RPC it
// polls, whom it bootstraps from, its API secret, log filter and send window,
// its worker threads (0: the node's default) and any further options.
struct NodeLaunch {
  std::string name, rpc, api_secret, log_filter, send_window;
  std::vector<std::string> bootstrap;
  unsigned worker_threads = 0;
  std::vector<std::string> extra_args;
};

// Starts the node with its key and logs under `dir`, listening for peers on
// `p2p_port` and serving the API on `api_port` (both on 127.0.0.1), with no
// default bootstrap peers and no fee payer, so that it talks only to what the
// benchmark made.
inline std::unique_ptr<NodeProcess> launch_node(const std::filesystem::path& dir, uint16_t p2p_port,
                                                uint16_t api_port, const NodeLaunch& how) {
  std::vector<std::string> args{node_bin(),
                                "--listen-addr", fmt::format("/ip4/127.0.0.1/tcp/{}", p2p_port),
                                "--no-default-bootstrap",
                                "--keypair-path", (dir / "key").string(),
                                "--log-dir", (dir / "logs").string(),
                                "--rpc-url", how.rpc,
                                "--kora-url", "none",
                                "--api-addr", fmt::format("127.0.0.1:{}", api_port),
                                "--agent-name", how.name};
  args.insert(args.end(), how.extra_args.begin(), how.extra_args.end());
  for (const auto& b : how.bootstrap) {
    args.push_back("--bootstrap");
    args.push_back(b);
  }
  std::vector<std::string> env{"NO_COLOR=1", "PELLUM_LOG=" + how.log_filter, "PELLUM_API_SECRET=" + how.api_secret,
                               "PELLUM_TRADE_RPC_URL=" + how.rpc, "PELLUM_BENCH_SEND_WINDOW=" + how.send_window};
  if (how.worker_threads > 0) env.push_back(fmt::format("PELLUM_WORKER_THREADS={}", how.worker_threads));
  return std::make_unique<NodeProcess>(args, env);
}

// ---------------------------------------------------------------- fake Solana RPC

// Answers every JSON-RPC call with a rising slot, as getSlot would.
class FakeSolanaRpc {
 public:
  FakeSolanaRpc() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeSolanaRpc() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    for (;;) {
      stream.expires_after(30s);
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto doc = nlohmann::json::parse(req.body(), nullptr, false);
      nlohmann::json id = doc.is_object() && doc.contains("id") ? doc["id"] : nlohmann::json(1);
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", slot_++}}.dump();
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  uint64_t slot_ = 1000;
};

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pellum-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

inline double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace node_bench
