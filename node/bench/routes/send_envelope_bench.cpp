// POST "/envelopes/send" through a fake node loop that answers at once.
//
//   BM_Ed25519SignEnvelope: one full signature of a typical envelope (a
//     PROPOSE with 256 payload bytes): header, payload, Ed25519.
//   BM_SendEnvelopeHandler: the route's handler called directly with a
//     prepared request: body reading, access check, send window, hex and
//     base64 decoding, the hand-over to the loop and its answer. The goal is
//     under 10% of the signature above, measured in the same run.
//   BM_HandlerShareOfSign: both in alternating blocks in thread CPU time,
//     the best block of each; its pct_of_sign is the goal's figure.
//   BM_SendEnvelopeBodyRead: the JSON body reader alone, its share of that.
//   BM_SendEnvelopeWrk: the real server under wrk (64 connections, 2 threads,
//     5 s) posting a valid request with the master secret: requests per second,
//     p99 latency, and the server's CPU per request.
//
// The send window (120 a minute) would refuse nearly every request; the
// benchmark build raises it through PELLUM_BENCH_SEND_WINDOW, which this
// program sets unless the caller did.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "base/base64.hpp"
#include "api/router.hpp"
#include "routes/send_envelope.hpp"
#include "api/server.hpp"
#include "api/state.hpp"
#include "routes/routes.hpp"
#include "bench_support.hpp"
#include "protocol/envelope.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kPayloadBytes = 256;
const std::string kSecret = "master-secret-0123456789abcdef0123456789abcdef";

double g_sign_ns = 0;
double g_handler_ns = 0;

// CPU time of the calling thread in nanoseconds. The sign and the handler
// both run on the benchmark's thread; on a shared machine CPU time is the
// fairer measure of their cost, since wall time also counts preemption.
double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

base::Bytes typical_payload() {
  base::Bytes p(kPayloadBytes);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return p;
}

std::string request_body() {
  return R"({"msg_type":"PROPOSE","recipient":")" + std::string(64, 'b') + R"(","conversation_id":")" +
         std::string(32, 'c') + R"(","payload_b64":")" + base::base64::encode(typical_payload()) + R"("})";
}

api::ApiStateOptions bench_options() {
  api::ApiStateOptions o;
  o.config = std::make_shared<const config::Config>(config::Config{.api_secret = kSecret});
  return o;
}

// The node loop's part: every request answered at once, as a loop that signs
// nothing would.
asio::awaitable<void> instant_loop(api::QueueReceiver<api::OutboundRequest>& rx) {
  std::uint64_t nonce = 0;
  const std::string hash(64, 'd');
  for (;;) {
    auto req = co_await rx.receive();
    if (!req) co_return;
    req->reply.send(api::SentConfirmation{++nonce, hash});
  }
}

// One full signature of a typical envelope, the nonce changed each time.
struct SignRig {
  protocol::ed25519::SigningKey key = protocol::ed25519::SigningKey::generate();
  protocol::Envelope env;
  SignRig() {
    protocol::AgentId recipient{};
    recipient.fill(0xbb);
    protocol::ConversationId conv{};
    conv.fill(0xcc);
    env = protocol::Envelope::build(protocol::MsgType::PROPOSE, key.public_key(), recipient, 1, 1, conv,
                                    typical_payload(), key);
  }
  void sign_once() {
    ++env.nonce;
    env.sign(key);
    benchmark::DoNotOptimize(env.signature);
  }
};

// The send handler with a prepared request. The handler and the fake loop run
// on `io`, which holds no I/O object, so stepping it measures their own work
// and not the reactor's polling; the state's executor (its hourly collector's
// timer) is on a context that never runs.
struct HandlerRig {
  asio::io_context idle{1};
  asio::io_context io{1};
  api::ApiStateParts parts = api::ApiState::create(idle.get_executor(), bench_options());
  api::Request prepared;

  HandlerRig() {
    asio::co_spawn(io, instant_loop(parts.outbound_rx), asio::detached);
    prepared.method = "POST";
    prepared.path = "/envelopes/send";
    prepared.headers = {{"Host", "127.0.0.1"},
                        {"Content-Type", "application/json"},
                        {"Authorization", "Bearer " + kSecret},
                        {"Content-Length", "400"}};
    prepared.body = request_body();
  }
  ~HandlerRig() {
    parts.outbound_rx.close();
    io.restart();
    io.poll();
  }

  // One request, answered within a bounded number of steps.
  std::optional<api::Response> call(api::Request request) {
    auto out = std::make_shared<std::optional<api::Response>>();
    asio::co_spawn(
        io,
        [](api::ApiState s, api::Request r, std::shared_ptr<std::optional<api::Response>> o) -> asio::awaitable<void> {
          *o = co_await api::send_envelope(std::move(s), std::move(r));
        }(parts.state, std::move(request), out),
        asio::detached);
    io.restart();
    for (int i = 0; i < 1000 && !*out; ++i) io.poll_one();
    return std::move(*out);
  }

  // Thread CPU time of one call; the copy of the request (the server moves
  // the one it parsed in) stays outside.
  double timed_call() {
    api::Request request = prepared;
    const double start = thread_cpu_ns();
    auto r = call(std::move(request));
    const double spent = thread_cpu_ns() - start;
    benchmark::DoNotOptimize(r);
    return spent;
  }

  // Empty when the first request is answered with 200.
  std::optional<std::string> check() {
    auto first = call(prepared);
    if (!first) return std::string("the handler did not answer");
    if (first->status != 200) return "status " + std::to_string(first->status) + ": " + first->body;
    return std::nullopt;
  }
};

void BM_Ed25519SignEnvelope(benchmark::State& state) {
  SignRig rig;
  for (auto _ : state) rig.sign_once();
}
BENCHMARK(BM_Ed25519SignEnvelope)->Unit(benchmark::kMicrosecond);

void BM_SendEnvelopeHandler(benchmark::State& state) {
  HandlerRig rig;
  if (auto bad = rig.check()) {
    state.SkipWithError(bad->c_str());
    return;
  }
  for (auto _ : state) rig.timed_call();
  state.counters["send_window"] = rig.parts.state->send_window.limit();
}
BENCHMARK(BM_SendEnvelopeHandler)->Unit(benchmark::kMicrosecond);

// The goal's figure: signatures and handler calls in alternating blocks, the
// fastest block of each kept, so that a burst of load on the shared machine
// during one of them does not decide the ratio.
void BM_HandlerShareOfSign(benchmark::State& state) {
  constexpr int kRounds = 15;
  constexpr int kBlock = 500;
  SignRig signer;
  HandlerRig handler;
  if (auto bad = handler.check()) {
    state.SkipWithError(bad->c_str());
    return;
  }
  for (auto _ : state) {
    double best_sign = 1e18, best_handler = 1e18;
    for (int round = 0; round < kRounds; ++round) {
      const double start = thread_cpu_ns();
      for (int i = 0; i < kBlock; ++i) signer.sign_once();
      best_sign = std::min(best_sign, (thread_cpu_ns() - start) / kBlock);
      double spent = 0;
      for (int i = 0; i < kBlock; ++i) spent += handler.timed_call();
      best_handler = std::min(best_handler, spent / kBlock);
    }
    g_sign_ns = best_sign;
    g_handler_ns = best_handler;
    state.counters["sign_ns"] = best_sign;
    state.counters["handler_ns"] = best_handler;
    state.counters["pct_of_sign"] = 100.0 * best_handler / best_sign;
  }
}
BENCHMARK(BM_HandlerShareOfSign)->Iterations(1)->Unit(benchmark::kMillisecond);

// The body reader alone (JSON text into SendEnvelopeRequest), the largest
// single part of the handler's cost.
void BM_SendEnvelopeBodyRead(benchmark::State& state) {
  api::Request req;
  req.method = "POST";
  req.path = "/envelopes/send";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = request_body();
  for (auto _ : state) {
    auto body = api::json_body(req, api::kSendEnvelopeRequest);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_SendEnvelopeBodyRead)->Unit(benchmark::kMicrosecond);

void BM_SendEnvelopeWrk(benchmark::State& state) {
  const std::string script = "/tmp/pellum-send-envelope-bench-" + std::to_string(getpid()) + ".lua";
  {
    std::ofstream lua(script);
    lua << "wrk.method = \"POST\"\n"
        << "wrk.body = '" << request_body() << "'\n"
        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
        << "wrk.headers[\"Authorization\"] = \"Bearer " << kSecret << "\"\n";
  }
  api_bench::ThreadPool server(2);
  auto parts = api::ApiState::create(server.io().get_executor(), bench_options());
  asio::co_spawn(server.io(), instant_loop(parts.outbound_rx), asio::detached);
  tcp::acceptor acceptor(server.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  api_bench::Wrk wrk;
  wrk.port = acceptor.local_endpoint().port();
  wrk.path = "/envelopes/send";
  wrk.script = script;
  asio::co_spawn(server.io(), api::serve_on(std::move(acceptor), api::build_router(parts.state, {})),
                 asio::detached);

  for (auto _ : state) {
    const double cpu_before = api_bench::cpu_micros();
    auto r = wrk.run();
    const double cpu = api_bench::cpu_micros() - cpu_before;
    if (!r.ok) {
      std::fprintf(stderr, "wrk failed:\n%s\n", r.output.c_str());
      state.SkipWithError("wrk did not run");
      break;
    }
    const double cpu_per_req = r.requests > 0 ? cpu / r.requests : 0;
    state.counters["rps"] = r.rps;
    state.counters["p99_us"] = r.p99_us;
    state.counters["non_2xx"] = r.non_2xx;
    state.counters["server_cpu_us_per_req"] = cpu_per_req;
    state.counters["send_window"] = parts.state->send_window.limit();
    std::printf(
        "POST /envelopes/send, wrk -t2 -c64 -d5s, send window %u: %.0f req/s, p99 %.0f us, %.0f non-2xx, "
        "%.0f socket errors; server CPU %.1f us per request (HTTP, router, handler and loop hand-over)%s\n",
        parts.state->send_window.limit(), r.rps, r.p99_us, r.non_2xx, r.socket_errors, cpu_per_req,
        r.non_2xx > 0 ? " -- refusals: the send window was not raised (benchmark hooks off?)" : "");
  }
  parts.outbound_rx.close();
  server.stop();
  std::remove(script.c_str());
}
BENCHMARK(BM_SendEnvelopeWrk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setenv("PELLUM_BENCH_SEND_WINDOW", "1000000000", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_sign_ns > 0 && g_handler_ns > 0) {
    const double pct = 100.0 * g_handler_ns / g_sign_ns;
    std::printf(
        "send handler %.0f ns CPU per request = %.1f%% of one Ed25519 envelope sign (%.0f ns CPU) (goal < 10%%): %s\n",
                g_handler_ns, pct, g_sign_ns, pct < 10 ? "met" : "MISSED");
  }
  return 0;
}
