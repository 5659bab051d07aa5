// One stream on loopback over QUIC (ours to ours) beside one stream of our
// TCP stack (TCP, Noise, Yamux) in the same run, and QUIC handshakes per
// second. Prints the QUIC / TCP throughput ratio (goal >= 0.5).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "p2p/noise.hpp"
#include "p2p/quic.hpp"
#include "p2p/tcp_stream.hpp"
#include "p2p/upgrade.hpp"

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Conn = std::shared_ptr<p2p::MuxedConnection>;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTransfer = 64 * 1024 * 1024;

asio::awaitable<std::pair<Conn, Conn>> quic_pair(asio::any_io_executor ex, p2p::QuicTransport& a,
                                                 p2p::QuicTransport& b) {
  auto listener = a.listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  if (!listener) throw std::runtime_error(listener.error().to_string());
  auto [in, out] = co_await ((*listener)->accept() && b.dial((*listener)->local_addr(), std::nullopt));
  if (!in || !out) throw std::runtime_error("quic connect failed");
  (void)ex;
  co_return std::pair{*out, *in};
}

asio::awaitable<std::pair<Conn, Conn>> tcp_pair(asio::any_io_executor ex, const p2p::NoiseConfig& a,
                                                const p2p::NoiseConfig& b) {
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ex);
  auto server = co_await (acceptor.async_accept(asio::use_awaitable) &&
                          client.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
  server.set_option(asio::ip::tcp::no_delay(true));
  client.set_option(asio::ip::tcp::no_delay(true));
  auto [out, in] =
      co_await (p2p::upgrade_outbound(std::make_unique<p2p::TcpStream>(std::move(client)), a, std::nullopt) &&
                p2p::upgrade_inbound(std::make_unique<p2p::TcpStream>(std::move(server)), b));
  if (!in || !out) throw std::runtime_error("tcp upgrade failed");
  co_return std::pair{*out, *in};
}

// kTransfer bytes from `out` to `in` on one stream per iteration.
void one_stream(benchmark::State& state, asio::io_context& io, std::pair<Conn, Conn> conns) {
  std::unique_ptr<p2p::Stream> out, in;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    out = std::move(*co_await conns.first->open_stream());
    std::vector<uint8_t> first(1, 1);
    (void)co_await out->write_all(first);
    in = std::move(*co_await conns.second->accept_stream());
    std::vector<uint8_t> one(1);
    (void)co_await p2p::read_exact(*in, one);
  }, asio::detached);
  while (!in) io.run_one();
  std::vector<uint8_t> data(kChunk, 3), sink(kChunk);
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto send = [&]() -> asio::awaitable<void> {
        for (size_t sent = 0; sent < kTransfer; sent += kChunk) (void)co_await out->write_all(data);
      };
      auto receive = [&]() -> asio::awaitable<void> {
        size_t got = 0;
        while (got < kTransfer) {
          auto n = co_await in->read_some(sink);
          if (!n || *n == 0) throw std::runtime_error("stream ended");
          got += *n;
        }
      };
      co_await (send() && receive());
      done = true;
    }, asio::detached);
    while (!done) io.run_one();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  out.reset();
  in.reset();
  conns.first->abort();
  conns.second->abort();
  io.run_for(std::chrono::milliseconds(100));
}

template <class F>
std::pair<Conn, Conn> run(asio::io_context& io, F make) {
  std::optional<std::pair<Conn, Conn>> r;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { r = co_await make(); }, asio::detached);
  while (!r) io.run_one();
  return *r;
}

void BM_QuicStream(benchmark::State& state) {
  asio::io_context io;
  auto a = *p2p::QuicTransport::create(io.get_executor(), p2p::Keypair::generate());
  auto b = *p2p::QuicTransport::create(io.get_executor(), p2p::Keypair::generate());
  one_stream(state, io, run(io, [&] { return quic_pair(io.get_executor(), *a, *b); }));
}
BENCHMARK(BM_QuicStream)->Unit(benchmark::kMillisecond);

void BM_TcpNoiseYamuxStream(benchmark::State& state) {
  asio::io_context io;
  auto a = *p2p::NoiseConfig::create(p2p::Keypair::generate());
  auto b = *p2p::NoiseConfig::create(p2p::Keypair::generate());
  one_stream(state, io, run(io, [&] { return tcp_pair(io.get_executor(), a, b); }));
}
BENCHMARK(BM_TcpNoiseYamuxStream)->Unit(benchmark::kMillisecond);

// Dial, TLS 1.3 handshake both ways, accept.
void BM_QuicHandshake(benchmark::State& state) {
  asio::io_context io;
  auto a = *p2p::QuicTransport::create(io.get_executor(), p2p::Keypair::generate());
  auto b = *p2p::QuicTransport::create(io.get_executor(), p2p::Keypair::generate());
  auto listener = a->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  auto addr = (*listener)->local_addr();
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto [in, out] = co_await ((*listener)->accept() && b->dial(addr, std::nullopt));
      if (!in || !out) throw std::runtime_error("quic connect failed");
      (*out)->abort();
      (*in)->abort();
      done = true;
    }, asio::detached);
    while (!done) io.run_one();
  }
  io.run_for(std::chrono::milliseconds(100));
  state.counters["handshakes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMicrosecond);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double quic = reporter.rate["BM_QuicStream"];
  double tcp = reporter.rate["BM_TcpNoiseYamuxStream"];
  if (quic > 0 && tcp > 0) {
    double ratio = quic / tcp;
    std::printf("ratio QUIC stream / our TCP stream: %.3f (goal >= 0.5): %s\n", ratio, ratio >= 0.5 ? "met" : "MISSED");
  }
  return 0;
}
