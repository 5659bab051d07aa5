// What the API benchmarks share: a pool of threads running one io_context,
// a run of `wrk` against 127.0.0.1 with its figures parsed, and the process's
// resident memory.
//
//   api_bench::Wrk wrk;
//   wrk.port = port;
//   wrk.path = "/identity";
//   api_bench::WrkResult r = wrk.run();   // r.rps, r.p99_us, r.non_2xx
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace api_bench {

namespace asio = boost::asio;

// One io_context run by `n` threads until the pool is destroyed.
class ThreadPool {
 public:
  explicit ThreadPool(int n) : io_(n), work_(io_.get_executor()) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ThreadPool() { stop(); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  asio::io_context& io() { return io_; }
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

struct WrkResult {
  bool ok = false;  // wrk ran and printed its summary
  double rps = 0;
  double p99_us = 0;
  double requests = 0;
  double non_2xx = 0;
  double socket_errors = 0;
  std::string output;  // wrk's own text, for a failed run
};

inline double to_micros(double v, const std::string& unit) {
  if (unit == "us") return v;
  if (unit == "ms") return v * 1e3;
  if (unit == "s") return v * 1e6;
  if (unit == "m") return v * 60e6;
  return v;
}

// Figures of wrk's --latency summary.
inline WrkResult parse_wrk(std::string out) {
  WrkResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    r.rps = std::stod(m[1]);
    r.ok = true;
  }
  if (std::regex_search(out, m, std::regex(R"(\n\s*99%\s+([0-9.]+)(us|ms|s|m)\b)")))
    r.p99_us = to_micros(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(([0-9]+) requests in)"))) r.requests = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) r.non_2xx = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))")))
    r.socket_errors = std::stod(m[1]) + std::stod(m[2]) + std::stod(m[3]) + std::stod(m[4]);
  r.output = std::move(out);
  return r;
}

// One wrk run against http://127.0.0.1:<port><path>, bounded by `timeout`
// beyond its own duration.
struct Wrk {
  std::uint16_t port = 0;
  std::string path = "/";
  std::vector<std::string> headers;  // "Name: value"
  std::string script;                // a Lua file for -s, or empty
  int threads = 2;
  int connections = 64;
  int seconds = 5;

  WrkResult run() const {
    std::string cmd = "timeout " + std::to_string(seconds + 20) + " wrk --latency -t" + std::to_string(threads) +
                      " -c" + std::to_string(connections) + " -d" + std::to_string(seconds) + "s";
    for (const auto& h : headers) cmd += " -H '" + h + "'";
    if (!script.empty()) cmd += " -s '" + script + "'";
    cmd += " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      std::array<char, 4096> buf;
      while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
      pclose(p);
    }
    return parse_wrk(std::move(out));
  }
};

// Resident memory of this process in KiB (VmRSS), 0 when unreadable.
inline long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// CPU time (user + system) this process has used so far, in microseconds.
inline double cpu_micros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

}  // namespace api_bench
