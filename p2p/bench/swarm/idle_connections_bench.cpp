// Resident memory of idle connections: 1000 peers (our swarms, in this
// process) connect to one listening swarm (a process of its own, so its
// resident set holds nothing else), run identify, and stay idle. The
// listener's VmRSS before and after, divided by the connections, is the
// memory one idle connection costs (goal <= 32 KiB). Both sides run identify
// and ping, as a node does.
//
// Run inside tests/interop/netns-run; the listener dies with the harness.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "child_process.hpp"
#include "p2p/identify.hpp"
#include "p2p/ping.hpp"
#include "p2p/swarm.hpp"

namespace {

namespace asio = boost::asio;
using namespace p2p;
using namespace std::chrono_literals;

constexpr int kConnections = 1000;

// Keeps every connection open while it is idle.
class KeepAll : public ProtocolHandler {
 public:
  std::vector<std::string> protocols() const override { return {}; }
  void on_inbound_stream(const ConnectionPtr&, NegotiatedStream ns) override { ns.stream->reset(); }
  bool keep_alive(const ConnectionPtr&) const override { return true; }
};

struct Node {
  std::unique_ptr<Swarm> swarm;
  size_t established = 0, closed = 0, identified = 0;
};

std::unique_ptr<Node> make_node(asio::io_context& io) {
  auto n = std::make_unique<Node>();
  auto* self = n.get();
  // Every peer connects from 127.0.0.1, at once: the listener takes them all.
  SwarmConfig cfg;
  cfg.limits.max_inbound_per_ip = cfg.limits.max_inbound = 2 * kConnections;
  cfg.limits.max_upgrading = kConnections;
  auto sw = Swarm::create(io.get_executor(), Keypair::generate(), cfg, [self](SwarmEvent ev) -> asio::awaitable<void> {
    if (std::holds_alternative<ConnectionEstablished>(ev)) ++self->established;
    if (std::holds_alternative<ConnectionClosed>(ev)) ++self->closed;
    co_return;
  });
  if (!sw) throw std::runtime_error(sw.error().to_string());
  n->swarm = std::move(*sw);
  n->swarm->add_handler(std::make_shared<Identify>(IdentifyConfig{}, [self](IdentifyEvent ev) -> asio::awaitable<void> {
    if (std::holds_alternative<IdentifyReceived>(ev)) ++self->identified;
    co_return;
  }));
  n->swarm->add_handler(std::make_shared<Ping>(PingConfig{}, [](PingEvent) -> asio::awaitable<void> { co_return; }));
  n->swarm->add_handler(std::make_shared<KeepAll>());
  return n;
}

size_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// The listening side: prints "LISTEN <addr>", answers "rss" with
// "DONE <VmRSS KiB> <open connections> <identified>"; ends when stdin closes.
int listener_main() {
  asio::io_context io;
  auto node = make_node(io);
  if (auto l = node->swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")); !l) {
    std::printf("FAILED %s\n", l.error().to_string().c_str());
    return 1;
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        while (node->swarm->listen_addresses().empty()) {
          t.expires_after(1ms);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        std::printf("LISTEN %s/p2p/%s\n", node->swarm->listen_addresses().front().to_string().c_str(),
                    node->swarm->local_peer_id().to_string().c_str());
        std::fflush(stdout);
        asio::posix::stream_descriptor in(io, ::dup(0));
        std::string buf;
        for (;;) {
          auto [ec, n] = co_await asio::async_read_until(in, asio::dynamic_buffer(buf), '\n',
                                                         asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          std::string cmd = buf.substr(0, n - 1);
          buf.erase(0, n);
          if (cmd == "rss") {
            std::printf("DONE %zu %zu %zu\n", rss_kib(), node->established - node->closed, node->identified);
            std::fflush(stdout);
          }
        }
        node->swarm->shutdown();
        io.stop();
      },
      asio::detached);
  asio::steady_timer deadline(io, 300s);
  deadline.async_wait([](boost::system::error_code ec) {
    if (!ec) std::_Exit(2);
  });
  io.run();
  return 0;
}

std::string self_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct Rss {
  size_t kib = 0, connections = 0, identified = 0;
};

std::optional<Rss> ask_rss(bench::ChildProcess& listener) {
  auto l = listener.ask("rss", 10s);
  if (!l || l->rfind("DONE ", 0) != 0) return std::nullopt;
  std::istringstream in(l->substr(5));
  Rss r;
  if (!(in >> r.kib >> r.connections >> r.identified)) return std::nullopt;
  return r;
}

double g_per_connection_kib = -1;

// Runs the io_context until `done()` or `limit`; true when done. The loop
// also polls the listener, which lives in another process.
bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    io.restart();
    io.run_for(20ms);
  }
  return true;
}

void BM_IdleConnections(benchmark::State& state) {
  for (auto _ : state) {
    bench::ChildProcess listener({self_path(), "--idle-listener"});
    auto listen = listener.line_with("LISTEN ", 20s);
    if (!listen) {
      state.SkipWithError("the listener did not start");
      return;
    }
    auto addr = *Multiaddr::parse(listen->substr(7));
    asio::io_context io;
    std::vector<std::unique_ptr<Node>> dialers;
    // One connection opened and closed first, so that what every connection
    // shares (code, the allocator's first arenas) is in "before".
    {
      auto warm = make_node(io);
      (void)warm->swarm->dial(DialOpts::address(addr));
      run_until(io, [&] { return warm->identified > 0; }, 10s);
      warm->swarm->shutdown();
      run_until(io, [&] { auto r = ask_rss(listener); return r && r->connections == 0; }, 10s);
    }
    auto before = ask_rss(listener);
    for (int i = 0; i < kConnections; ++i) dialers.push_back(make_node(io));
    // In batches, as peers arrive over time rather than all in one instant.
    size_t dialled = 0;
    auto connected = [&] {
      size_t n = 0;
      for (auto& d : dialers) n += d->identified > 0 ? 1 : 0;
      return n;
    };
    bool ok = true;
    while (dialled < dialers.size() && ok) {
      size_t batch_end = std::min(dialers.size(), dialled + 100);
      for (; dialled < batch_end; ++dialled) {
        if (!dialers[dialled]->swarm->dial(DialOpts::address(addr))) ok = false;
      }
      ok = ok && run_until(io, [&] { return connected() == dialled; }, 30s);
    }
    std::optional<Rss> after;
    if (ok) {
      // Let the identify exchanges and the first window updates settle.
      run_until(io, [] { return false; }, 500ms);
      after = ask_rss(listener);
    }
    if (!ok || !before || !after || after->connections != kConnections) {
      state.SkipWithError(fmt::format("only {} of {} connections came up (listener sees {})", connected(),
                                      kConnections, after ? after->connections : 0).c_str());
      return;
    }
    g_per_connection_kib = static_cast<double>(after->kib - before->kib) / kConnections;
    state.counters["rss_before_KiB"] = static_cast<double>(before->kib);
    state.counters["rss_after_KiB"] = static_cast<double>(after->kib);
    state.counters["per_connection_KiB"] = g_per_connection_kib;
    for (auto& d : dialers) d->swarm->shutdown();
    run_until(io, [] { return false; }, 200ms);
  }
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--idle-listener") return listener_main();
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_per_connection_kib >= 0) {
    std::printf("resident memory per idle connection: %.1f KiB (goal <= 32 KiB): %s\n", g_per_connection_kib,
                g_per_connection_kib <= 32 ? "met" : "MISSED");
    return 0;
  }
  return 1;
}
