// QUIC on loopback, measured in one run:
//   BM_QuicStream, BM_TcpNoiseYamuxStream   one stream of our QUIC transport
//                                           and of our TCP stack (TCP, Noise,
//                                           Yamux), both ends in this process
//   BM_QuicHandshake                        dial and accept, in this process
//   BM_PeerUpload/<server>/<client>         one stream over QUIC between peer
//                                           processes: our swarm_perf_peer or
//                                           js-libp2p's perf.mjs (with
//                                           @chainsafe/libp2p-quic), driven
//                                           by the same harness
//   BM_PeerHandshakes/<server>/<client>     fresh QUIC connections per second
//                                           between them: dial, TLS, one perf
//                                           stream, close
// and prints the ratios: our QUIC stream against our TCP stream (goal >=
// 0.5), our QUIC peers against js's (throughput goal >= 3; handshakes for
// information). Run inside tests/interop/netns-run; every peer process dies
// with the harness and every answer is waited for with a bound.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>

#include "p2p/noise.hpp"
#include "p2p/quic.hpp"
#include "p2p/tcp_stream.hpp"
#include "p2p/upgrade.hpp"
#include "../perf_peers.hpp"
#include "../stream_transfer.hpp"

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Conn = std::shared_ptr<p2p::MuxedConnection>;

// transfer() sends whole chunks until it reaches the total, so kTransfer must stay a multiple of
// this: 64 MiB / 64 KiB = 1024 writes. With another size the sender would overshoot what the
// receiver reads and leave bytes on the stream for the next iteration.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTransfer = 64 * 1024 * 1024;

// `a` listens and `b` dials. The pair comes back with the dialing end first, the order one_stream
// relies on to open on `first` and accept on `second`.
asio::awaitable<std::pair<Conn, Conn>> quic_pair(asio::any_io_executor ex, p2p::QuicTransport& a,
                                                 p2p::QuicTransport& b) {
  // Port 0 lets the kernel pick a free port; the dial below gets the real one from local_addr().
  auto listener = a.listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  if (!listener) throw std::runtime_error(listener.error().to_string());
  // Accept and dial have to be pending together: awaiting the accept alone would never finish,
  // since nothing would be dialing yet. Results come in operand order, so the accepted end is
  // first here and is swapped on return.
  auto [in, out] = co_await ((*listener)->accept() && b.dial((*listener)->local_addr(), std::nullopt));
  if (!in || !out) throw std::runtime_error("quic connect failed");
  (void)ex;
  co_return std::pair{*out, *in};
}

// The TCP counterpart of quic_pair, with the same result order, but here `a` is the dialing side's
// config and `b` the accepting side's.
asio::awaitable<std::pair<Conn, Conn>> tcp_pair(asio::any_io_executor ex, const p2p::NoiseConfig& a,
                                                const p2p::NoiseConfig& b) {
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ex);
  // async_connect yields no value, so the combined await gives just the accepted socket; `client`
  // is connected in place.
  auto server = co_await (acceptor.async_accept(asio::use_awaitable) &&
                          client.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
  // Turns off Nagle's algorithm on both ends, so that small writes such as handshake messages are
  // not held back waiting for an acknowledgement.
  server.set_option(asio::ip::tcp::no_delay(true));
  client.set_option(asio::ip::tcp::no_delay(true));
  // The two upgrades answer each other's handshake messages, so both must run at once; one awaited
  // alone would wait for a peer that has not started.
  auto [out, in] =
      co_await (p2p::upgrade_outbound(std::make_unique<p2p::TcpStream>(std::move(client)), a, std::nullopt) &&
                p2p::upgrade_inbound(std::make_unique<p2p::TcpStream>(std::move(server)), b));
  if (!in || !out) throw std::runtime_error("tcp upgrade failed");
  co_return std::pair{*out, *in};
}

// kTransfer bytes from `out` to `in` on one stream per iteration.
void one_stream(benchmark::State& state, asio::io_context& io, std::pair<Conn, Conn> conns) {
  std::unique_ptr<p2p::Stream> out, in;
  // The coroutine captures this frame's locals by reference, and the loop below drives `io` on the
  // same thread until the accepting end is in place.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    out = std::move(*co_await conns.first->open_stream());
    // A QUIC stream is announced to the peer by its first frame, so the opener writes one byte
    // before the other end waits to accept.
    std::vector<uint8_t> first(1, 1);
    (void)co_await out->write_all(first);
    in = std::move(*co_await conns.second->accept_stream());
    std::vector<uint8_t> one(1);
    (void)co_await p2p::read_exact(*in, one);
  }, asio::detached);
  while (!in) io.run_one();
  std::vector<uint8_t> data(kChunk, 3), sink(kChunk);
  auto transfer = [&] { p2p::bench::transfer(io, *out, *in, kTransfer, data, sink); };
  // Untimed: the first transfer grows the flow-control windows (and QUIC's
  // congestion window) from their starting sizes.
  transfer();
  for (auto _ : state) transfer();
  // iterations() counts the timed loop alone, so the warm-up transfer is in neither the bytes nor
  // the time. This call produces the bytes_per_second counter that Reporter collects.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  out.reset();
  in.reset();
  conns.first->abort();
  conns.second->abort();
  // Gives handlers left over from the aborts up to 100 ms to run while the caller's transports and
  // io_context still exist.
  io.run_for(std::chrono::milliseconds(100));
}

// Bridges a coroutine to plain code: starts make() on `io` and steps the loop by hand until the
// optional holds the connected pair.
template <class F>
std::pair<Conn, Conn> run(asio::io_context& io, F make) {
  std::optional<std::pair<Conn, Conn>> r;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { r = co_await make(); }, asio::detached);
  while (!r) io.run_one();
  return *r;
}

void BM_QuicStream(benchmark::State& state) {
  // Declared first so that it is destroyed last, after the transports built on its executor. Both
  // ends share this one loop, so the figure includes the work of sender and receiver.
  asio::io_context io;
  auto a = *p2p::QuicTransport::create(io.get_executor(), p2p::Keypair::generate());
  auto b = *p2p::QuicTransport::create(io.get_executor(), p2p::Keypair::generate());
  one_stream(state, io, run(io, [&] { return quic_pair(io.get_executor(), *a, *b); }));
}
// A second of transfers at least: the ratio of the two is the figure, and a
// single transfer on a busy machine varies by half.
BENCHMARK(BM_QuicStream)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_TcpNoiseYamuxStream(benchmark::State& state) {
  asio::io_context io;
  auto a = *p2p::NoiseConfig::create(p2p::Keypair::generate());
  auto b = *p2p::NoiseConfig::create(p2p::Keypair::generate());
  one_stream(state, io, run(io, [&] { return tcp_pair(io.get_executor(), a, b); }));
}
BENCHMARK(BM_TcpNoiseYamuxStream)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Dial, TLS 1.3 handshake both ways, accept.
void BM_QuicHandshake(benchmark::State& state) {
  asio::io_context io;
  auto a = *p2p::QuicTransport::create(io.get_executor(), p2p::Keypair::generate());
  auto b = *p2p::QuicTransport::create(io.get_executor(), p2p::Keypair::generate());
  // One listener serves all iterations, so the timed loop pays for connections and not for setting
  // up the socket.
  auto listener = a->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  auto addr = (*listener)->local_addr();
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto [in, out] = co_await ((*listener)->accept() && b->dial(addr, std::nullopt));
      if (!in || !out) throw std::runtime_error("quic connect failed");
      (*out)->abort();
      (*in)->abort();
      // Set after both aborts, so starting the teardown is part of each timed iteration; what it
      // leaves queued is drained after the loop.
      done = true;
    }, asio::detached);
    while (!done) io.run_one();
  }
  io.run_for(std::chrono::milliseconds(100));
  // kIsRate divides the count by the elapsed time, wall-clock here because of UseRealTime: 500
  // iterations in 0.25 s read as 2000 per second.
  state.counters["handshakes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- peer processes over QUIC, ours and js-libp2p's

constexpr uint64_t kPeerTransfer = 64 << 20;
// Goes both into the command text and into the units per iteration, so the rate is in connections:
// 6 iterations make 150, and if the peer reports 3 s in total the rate is 50 per second.
constexpr int kHandshakesPerIteration = 25;

// The upload warm-up is 16 MiB, a quarter of kPeerTransfer. Both peer benchmarks use this setup
// and share a pairing's processes, so the warm-ups run once per pairing.
const p2p::bench::PerfPairSetup kPeerSetup{
    {"quic"}, "/quic-v1", "server did not start listening on QUIC", {"upload 16777216", "handshakes 5"}};

// Rates of the peer benchmarks, by name, for the summary.
std::map<std::string, double>& peer_rates() {
  static std::map<std::string, double> all;
  return all;
}

// A pairing that failed earlier is skipped here with its stored error. A failed run stores no
// rate, so the summary leaves its line out instead of showing zero. Keys look like
// "BM_PeerUpload/js/ours", server before client.
void run_peer_command(benchmark::State& state, const std::string& name, const std::string& server,
                      const std::string& client, const std::string& cmd, double units_per_iteration) {
  auto run = p2p::bench::run_perf_command(state, p2p::bench::perf_pair(server, client, kPeerSetup), client, cmd,
                                          units_per_iteration);
  if (run) peer_rates()[name + "/" + server + "/" + client] = run->rate;
}

void BM_PeerUpload(benchmark::State& state, std::string server, std::string client) {
  run_peer_command(state, "BM_PeerUpload", server, client, "upload " + std::to_string(kPeerTransfer),
                   static_cast<double>(kPeerTransfer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPeerTransfer));
}

void BM_PeerHandshakes(benchmark::State& state, std::string server, std::string client) {
  run_peer_command(state, "BM_PeerHandshakes", server, client, "handshakes " + std::to_string(kHandshakesPerIteration),
                   kHandshakesPerIteration);
}

// Registered at run time because main calls this only when the js peers can run; without them even
// ours/ours is left out.
void register_peer_benchmarks() {
  const std::vector<std::pair<std::string, std::string>> pairings = {
      {"ours", "ours"}, {"js", "js"}, {"js", "ours"}, {"ours", "js"}};
  for (const auto& [server, client] : pairings) {
    auto name = [&](const char* what) { return std::string(what) + "/" + server + "/" + client; };
    // Manual time makes the peer's own nanosecond figure the measured one. The fixed count of 6
    // stops the library from repeating the run with growing counts to find one.
    benchmark::RegisterBenchmark(name("BM_PeerUpload").c_str(), BM_PeerUpload, server, client)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
    benchmark::RegisterBenchmark(name("BM_PeerHandshakes").c_str(), BM_PeerHandshakes, server, client)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
  }
}

// Prints as the console reporter does, and on the way keeps each throughput so that main can
// compute ratios after the runs.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Drops aggregates such as mean and median, failed runs and empty ones, so they cannot
      // overwrite a real measurement.
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      auto it = r.counters.find("bytes_per_second");
      // function_name leaves out suffixes such as "/min_time:1.000", which lets main look up plain
      // "BM_QuicStream". With repetitions the last one wins.
      if (it != r.counters.end()) rate[r.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
  // Writing to a peer that has died would otherwise kill the harness by signal; ignored, the write
  // fails and ChildProcess::send throws with the peer's name.
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto js_missing = p2p::bench::js_missing();
  if (js_missing.empty()) register_peer_benchmarks();
  else std::fprintf(stderr, "quic_bench: no js-libp2p peers, %s\n", js_missing.c_str());
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Must come after the last run, since it stops the peers. The summary below needs only the rates
  // already stored.
  bool failed = p2p::bench::end_perf_pairs();

  constexpr double MB = 1e6;
  // operator[] yields 0 for a benchmark that was filtered out or failed, and the check below then
  // skips the ratio, which also avoids dividing by zero.
  double quic = reporter.rate["BM_QuicStream"];
  double tcp = reporter.rate["BM_TcpNoiseYamuxStream"];
  if (quic > 0 && tcp > 0) {
    double ratio = quic / tcp;
    std::printf("one stream, in process: QUIC %.1f MB/s, our TCP %.1f MB/s: ratio QUIC / TCP = %.3f (goal >= 0.5): %s\n",
                quic / MB, tcp / MB, ratio, ratio >= 0.5 ? "met" : "NOT met");
  }
  auto& r = peer_rates();
  // `scale` affects only the printed rates; the ratio uses the raw ones. A goal of 0 prints the
  // ratio without a verdict. Ours at 900 MB/s against 250 MB/s gives 3.60, which meets a goal of
  // 3.
  auto compare = [&](const char* what, const std::string& bench, double goal, const char* unit, double scale) {
    auto ours = bench + "/ours/ours", theirs = bench + "/js/js";
    // Checked before operator[] is used, which would insert a zero rate for a pairing that never
    // finished.
    if (!r.contains(ours) || !r.contains(theirs)) return;
    double ratio = r[ours] / r[theirs];
    std::printf("%s: ours/ours %.1f %s, js/js %.1f %s: ratio ours/js = %.2f", what, r[ours] / scale, unit,
                r[theirs] / scale, unit, ratio);
    if (goal > 0) std::printf(" (goal >= %.0f): %s", goal, ratio >= goal ? "met" : "NOT met");
    std::printf("\n");
  };
  compare("QUIC throughput, one stream between peer processes (upload)", "BM_PeerUpload", 3, "MB/s", MB);
  compare("QUIC connection setup between peer processes", "BM_PeerHandshakes", 0, "handshakes/s", 1);
  if (r.contains("BM_PeerUpload/ours/ours") && tcp > 0)
    std::printf("  (informative) QUIC between our peer processes / our TCP stream in process: %.3f\n",
                r["BM_PeerUpload/ours/ours"] / tcp);
  // The mixed pairings name the server first, so js/ours is our client uploading to the js server.
  for (const char* n : {"BM_PeerUpload/js/ours", "BM_PeerUpload/ours/js"})
    if (r.contains(n)) std::printf("  (informative) %s: %.1f MB/s\n", n, r[n] / MB);
  for (const char* n : {"BM_PeerHandshakes/js/ours", "BM_PeerHandshakes/ours/js"})
    if (r.contains(n)) std::printf("  (informative) %s: %.1f handshakes/s\n", n, r[n]);
  // Only a failed pairing changes the exit code; a goal that is not met is just printed.
  return failed ? 1 : 0;
}
