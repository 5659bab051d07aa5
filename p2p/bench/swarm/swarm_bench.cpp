// Our swarm to our swarm over loopback TCP + Noise + Yamux:
//   BM_ConnectionSetup   dial, handshake, first negotiated stream, close
//   BM_PerfThroughput    bytes per second through one stream, with the
//                        /perf/1.0.0 protocol (benchmark build only)
// js-libp2p's side of the comparison is not here yet.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../../tests/swarm/swarm_fixture.hpp"

namespace p2p::testing {
namespace {

constexpr std::string_view kPerf = "/perf/1.0.0";

// perf: the client sends the number of bytes it wants back (u64 big-endian),
// then its upload, then closes; the server drains the upload and sends the
// requested bytes.
class PerfServer : public ProtocolHandler {
 public:
  explicit PerfServer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::vector<std::string> protocols() const override { return {std::string(kPerf)}; }
  void on_inbound_stream(const ConnectionPtr&, NegotiatedStream ns) override {
    asio::co_spawn(
        ex_,
        [s = std::move(ns.stream)]() -> asio::awaitable<void> {
          uint8_t hdr[8];
          if (!co_await read_exact(*s, hdr)) co_return;
          uint64_t want = 0;
          for (uint8_t b : hdr) want = (want << 8) | b;
          std::vector<uint8_t> buf(64 * 1024);
          for (;;) {
            auto n = co_await s->read_some(buf);
            if (!n || *n == 0) break;
          }
          while (want > 0) {
            size_t k = std::min<uint64_t>(want, buf.size());
            if (!co_await s->write_all(std::span<const uint8_t>(buf.data(), k))) co_return;
            want -= k;
          }
          co_await s->close_write();
        },
        asio::detached);
  }

 private:
  asio::any_io_executor ex_;
};

struct Bench {
  Bench() : a(io, opts()), b(io, opts()) {
    a.swarm->add_handler(std::make_shared<PerfServer>(io.get_executor()));
    addr = a.listen(io);
  }
  static NodeOptions opts() {
    NodeOptions o;
    o.keep_alive = true;
    return o;
  }
  ConnectionPtr connect() {
    b.events.clear();
    if (!b.swarm->dial(DialOpts::address(addr))) return nullptr;
    run_until(io, [&] { return b.count<ConnectionEstablished>() > 0; });
    auto conns = b.swarm->connections_to(a.peer());
    return conns.empty() ? nullptr : conns.back();
  }
  asio::io_context io;
  TestNode a, b;
  Multiaddr addr;
};

void BM_ConnectionSetup(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    auto conn = bench.connect();
    if (!conn) {
      state.SkipWithError("dial failed");
      break;
    }
    bool done = false;
    asio::co_spawn(
        bench.io,
        [&]() -> asio::awaitable<void> {
          auto protos = std::vector<std::string>(1, std::string(kPerf));
          auto s = co_await conn->open_stream(std::move(protos));
          done = true;
          if (s) s->stream->reset();
        },
        asio::detached);
    run_until(bench.io, [&] { return done; });
    conn->close();
    run_until(bench.io, [&] { return bench.b.count<ConnectionClosed>() > 0; });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectionSetup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PerfThroughput(benchmark::State& state) {
  const uint64_t upload = static_cast<uint64_t>(state.range(0)) << 20;
  Bench bench;
  auto conn = bench.connect();
  if (!conn) {
    state.SkipWithError("dial failed");
    return;
  }
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(
        bench.io,
        [&]() -> asio::awaitable<void> {
          auto protos = std::vector<std::string>(1, std::string(kPerf));
          auto s = co_await conn->open_stream(std::move(protos));
          if (s) {
            uint8_t hdr[8] = {};
            co_await s->stream->write_all(hdr);
            std::vector<uint8_t> chunk(64 * 1024, 0x5a);
            for (uint64_t sent = 0; sent < upload; sent += chunk.size()) co_await s->stream->write_all(chunk);
            co_await s->stream->close_write();
            uint8_t b[16];
            while (true) {
              auto n = co_await s->stream->read_some(b);
              if (!n || *n == 0) break;
            }
          }
          done = true;
        },
        asio::detached);
    run_until(bench.io, [&] { return done; }, std::chrono::seconds(60));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * upload));
}
BENCHMARK(BM_PerfThroughput)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace p2p::testing

BENCHMARK_MAIN();
