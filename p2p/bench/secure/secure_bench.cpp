// The connection stack against its crypto: one stream of Noise+Yamux over an
// in-memory pipe, next to raw ChaCha20-Poly1305 of the same library (OpenSSL)
// in the same run; and full connection set-ups (multistream, Noise XX,
// Yamux) per second.
//
// Both ends of the stream run on this one thread, so each byte is sealed by
// the sender and opened by the receiver on the same core: the stream is set
// against raw seal-and-open of each chunk (BM_RawChaCha20Poly1305SealOpen),
// which makes the ratio the share of one core's crypto rate the stack keeps,
// what swarm_bench's ours/raw figure is between two processes that each do
// one half (goal >= 0.25 there and here). The seal alone is printed for
// reference. The window ramp-up (256 KiB growing to 16 MiB) happens on the
// first iteration's first megabytes and is inside the figure.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <openssl/evp.h>

#include <cstdio>
#include <map>

#include "../raw_aead.hpp"
#include "../stream_transfer.hpp"
#include "p2p/multistream.hpp"
#include "p2p/noise.hpp"
#include "p2p/testing/pipe.hpp"
#include "p2p/upgrade.hpp"

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTransfer = 64 * 1024 * 1024;

void BM_RawChaCha20Poly1305(benchmark::State& state) {
  p2p::bench::raw_chacha20poly1305_seal(state, kChunk);
}
BENCHMARK(BM_RawChaCha20Poly1305);

// What the one thread of the stream benchmark must do with each chunk at
// the least: seal it (the sender) and open it (the receiver).
void BM_RawChaCha20Poly1305SealOpen(benchmark::State& state) {
  std::vector<uint8_t> key(32, 7), iv(12, 0), in(kChunk, 1), sealed(kChunk), opened(kChunk), tag(16);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  uint64_t n = 0;
  bool ok = true;
  for (auto _ : state) {
    std::memcpy(iv.data() + 4, &n, 8);
    ++n;
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(enc, sealed.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(enc, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv.data());
    EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), static_cast<int>(sealed.size()));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
    ok = ok && EVP_DecryptFinal_ex(dec, opened.data() + len, &len) == 1;
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  if (!ok) state.SkipWithError("a sealed chunk did not open");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_RawChaCha20Poly1305SealOpen);

struct Nodes {
  p2p::Keypair ka = p2p::Keypair::generate(), kb = p2p::Keypair::generate();
  p2p::NoiseConfig a = *p2p::NoiseConfig::create(ka), b = *p2p::NoiseConfig::create(kb);
};
const p2p::Multiaddr kAddr = *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1");

using Conn = std::shared_ptr<p2p::MuxedConnection>;

asio::awaitable<std::pair<Conn, Conn>> connect(asio::any_io_executor ex, const Nodes& n) {
  auto [x, y] = p2p::testing::make_pipe(ex, 1 << 20);
  auto [c, s] = co_await (p2p::upgrade_stream(std::move(x), p2p::ConnectionDirection::outbound, n.a, std::nullopt, kAddr, kAddr) &&
                          p2p::upgrade_stream(std::move(y), p2p::ConnectionDirection::inbound, n.b, std::nullopt, kAddr, kAddr));
  if (!c || !s) throw std::runtime_error("upgrade failed");
  co_return std::pair{*c, *s};
}

// Bytes through one stream: encrypted, muxed, decrypted.
void BM_NoiseYamuxStream(benchmark::State& state) {
  Nodes nodes;
  asio::io_context io;
  std::pair<Conn, Conn> conns;
  std::unique_ptr<p2p::Stream> out, in;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    conns = co_await connect(io.get_executor(), nodes);
    out = std::move(*co_await conns.first->open_stream());
    std::vector<uint8_t> first(1, 1);
    co_await out->write_all(first);
    in = std::move(*co_await conns.second->accept_stream());
    std::vector<uint8_t> one(1);
    co_await p2p::read_exact(*in, one);
  }, asio::detached);
  while (!in) io.run_one();
  std::vector<uint8_t> data(kChunk, 3), sink(kChunk);
  for (auto _ : state) p2p::bench::transfer(io, *out, *in, kTransfer, data, sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  conns.first->abort();
  conns.second->abort();
  io.run_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_NoiseYamuxStream)->Unit(benchmark::kMillisecond);

// Multistream "/noise", Noise XX, multistream "/yamux/1.0.0", first stream.
void BM_ConnectionSetup(benchmark::State& state) {
  Nodes nodes;
  asio::io_context io;
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto [c, s] = co_await connect(io.get_executor(), nodes);
      auto st = co_await c->open_stream();
      std::vector<uint8_t> first(1, 1);
      co_await (*st)->write_all(first);
      auto in = co_await s->accept_stream();
      std::vector<uint8_t> one(1);
      co_await p2p::read_exact(**in, one);
      c->abort();
      s->abort();
      done = true;
    }, asio::detached);
    while (!done) io.run_one();
  }
  io.run_for(std::chrono::milliseconds(100));
  state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnectionSetup)->Unit(benchmark::kMicrosecond);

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
  double seal = reporter.rate["BM_RawChaCha20Poly1305"];
  double seal_open = reporter.rate["BM_RawChaCha20Poly1305SealOpen"];
  double stack = reporter.rate["BM_NoiseYamuxStream"];
  if (seal_open > 0 && stack > 0) {
    double ratio = stack / seal_open;
    std::printf("noise+yamux stream in process %.0f MB/s / raw ChaCha20-Poly1305 seal+open %.0f MB/s on one core = %.3f "
                "(goal >= 0.25, as swarm_bench between processes) %s; against the seal alone (%.0f MB/s): %.3f\n",
                stack / 1e6, seal_open / 1e6, ratio, ratio >= 0.25 ? "met" : "MISSED", seal / 1e6,
                seal > 0 ? stack / seal : 0.0);
  }
  return 0;
}
