// GET "/identity" under wrk (64 connections, 2 threads, 5 s a run): the API
// server with its real router, route table and read-key check, beside a
// minimal Beast HTTP/1.1 keep-alive server that answers the same JSON body.
// Both servers run on io_contexts of the same number of threads, one after
// the other, in two alternating rounds so that a change in the machine's load
// falls on both.
//
// Counters: ours_rps, ours_p99_us, minimal_rps, minimal_p99_us, ratio
// (ours/minimal; the goal is at least 0.7).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>

#include "api/router.hpp"
#include "api/server.hpp"
#include "api/state.hpp"
#include "routes/routes.hpp"
#include "bench_support.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int kServerThreads = 2;
constexpr int kRounds = 2;
const std::string kReadKey = "read-key-0123456789abcdef0123456789abcdef";
const std::string kNodeName = "bench-node";

// The bytes run 0xa0, 0xa1, 0xa2 and so on. Being fixed, the id lets identity_body() and the API's
// options describe the same agent without sharing state.
api::AgentId bench_agent_id() {
  api::AgentId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  return id;
}

// The body our "/identity" writes, for the minimal server to answer alike.
std::string identity_body() {
  // Nothing is escaped here, so kNodeName must stay free of quotes, backslashes and control
  // characters, or the body stops being valid JSON.
  return R"({"agent_id":")" + base::to_hex(bench_agent_id()) + R"(","name":")" + kNodeName + R"("})";
}

// Serves one connection, one request at a time, until an error or a request without keep-alive.
// Socket and body pointer are taken by value because the detached coroutine outlives the accept
// loop's pass that started it.
asio::awaitable<void> minimal_session(tcp::socket socket, std::shared_ptr<const std::string> body) {
  beast::tcp_stream stream(std::move(socket));
  // Declared outside the loop because a read may take in bytes beyond the current request; they
  // must still be there for the next async_read.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    // A deadline stays in force until it is replaced, so each read and each write sets its own;
    // otherwise the wait for the next request would inherit the write's 30 seconds.
    stream.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = *body;
    res.keep_alive(req.keep_alive());
    // Has to follow the body assignment, since it derives Content-Length from the body's size. On
    // a kept-alive connection the client needs that length to find the end of the response.
    res.prepare_payload();
    stream.expires_after(std::chrono::seconds(30));
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> minimal_server(tcp::acceptor acceptor) {
  auto body = std::make_shared<const std::string>(identity_body());
  for (;;) {
    // A strand per connection keeps the stream's I/O and timeout handlers from running at once on
    // the pool's two threads, while different connections still run in parallel.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Taken in a statement of its own because the next one moves the socket, and the order in
    // which call arguments are evaluated is not fixed.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, minimal_session(std::move(socket), body), asio::detached);
  }
}

// Port 0 lets the system choose a free port. The constructor also binds and listens, so clients
// can already connect before the accept loop first runs.
tcp::acceptor listen_local(asio::io_context& io) {
  return tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// Sums the rounds of one server. The rate is weighted by time: 5 s at 40000 and 5 s at 50000
// requests per second give 450000 requests in 10 s, so 45000. Percentiles cannot be added up, so
// the worst round's p99 is kept. One failed run leaves ok false for good.
struct Totals {
  double requests = 0, seconds = 0, p99_max = 0, non_2xx = 0, errors = 0;
  bool ok = true;
  void add(const api_bench::WrkResult& r, int secs) {
    ok = ok && r.ok;
    requests += r.rps * secs;
    seconds += secs;
    p99_max = std::max(p99_max, r.p99_us);
    non_2xx += r.non_2xx;
    errors += r.socket_errors;
  }
  double rps() const { return seconds > 0 ? requests / seconds : 0; }
};

void BM_IdentityReadRoute(benchmark::State& state) {
  api_bench::ThreadPool ours_pool(kServerThreads);
  api_bench::ThreadPool minimal_pool(kServerThreads);

  api::ApiStateOptions options;
  options.agent_id = bench_agent_id();
  // The key wrk sends stands last in the list, so a request is compared with the master secret and
  // the other key before it matches, which puts the longest successful lookup into the
  // measurement.
  options.config = std::make_shared<const config::Config>(
      config::Config{.agent_name = kNodeName,
                     .api_secret = "master-secret-0123456789abcdef0123456789abcdef",
                     .api_read_keys = {"other-read-key-0123456789abcdef01234567", kReadKey}});
  auto parts = api::ApiState::create(ours_pool.io().get_executor(), std::move(options));
  auto router = api::build_router(parts.state, {});
  auto ours_acceptor = listen_local(ours_pool.io());
  // The port must be read before the acceptor is moved into the server coroutine.
  const auto ours_port = ours_acceptor.local_endpoint().port();
  asio::co_spawn(ours_pool.io(), api::serve_on(std::move(ours_acceptor), router), asio::detached);

  auto minimal_acceptor = listen_local(minimal_pool.io());
  const auto minimal_port = minimal_acceptor.local_endpoint().port();
  asio::co_spawn(minimal_pool.io(), minimal_server(std::move(minimal_acceptor)), asio::detached);

  api_bench::Wrk ours_wrk;
  ours_wrk.port = ours_port;
  ours_wrk.path = "/identity";
  ours_wrk.headers = {"Authorization: Bearer " + kReadKey};
  api_bench::Wrk minimal_wrk;
  minimal_wrk.port = minimal_port;
  minimal_wrk.path = "/identity";

  for (auto _ : state) {
    Totals ours, minimal;
    for (int round = 0; round < kRounds; ++round) {
      // Runs go minimal, ours, minimal, ours, so neither server has all its runs at one end of the
      // measurement.
      minimal.add(minimal_wrk.run(), minimal_wrk.seconds);
      auto r = ours_wrk.run();
      if (!r.ok) std::fprintf(stderr, "wrk against the API failed:\n%s\n", r.output.c_str());
      ours.add(r, ours_wrk.seconds);
    }
    if (!ours.ok || !minimal.ok) {
      state.SkipWithError("wrk did not run");
      // SkipWithError does not leave the loop by itself. Breaking instead of returning also lets
      // the two stop() calls below run.
      break;
    }
    const double ratio = minimal.rps() > 0 ? ours.rps() / minimal.rps() : 0;
    state.counters["ours_rps"] = ours.rps();
    state.counters["ours_p99_us"] = ours.p99_max;
    state.counters["ours_non_2xx"] = ours.non_2xx;
    state.counters["minimal_rps"] = minimal.rps();
    state.counters["minimal_p99_us"] = minimal.p99_max;
    state.counters["ratio"] = ratio;
    // The verdict needs both the ratio and zero non-2xx answers, since refusals could be cheaper
    // than real answers and inflate the rate. For example, 36000 against 48000 is 0.75 and meets
    // the goal, but a single 401 turns it into MISSED.
    std::printf(
        "GET /identity, wrk -t2 -c64, %d x %d s: ours %.0f req/s (p99 %.0f us, %.0f non-2xx, %.0f socket errors), "
        "minimal Beast %.0f req/s (p99 %.0f us)\n"
        "ratio ours/minimal = %.2f (goal >= 0.7): %s\n",
        kRounds, ours_wrk.seconds, ours.rps(), ours.p99_max, ours.non_2xx, ours.errors, minimal.rps(),
        minimal.p99_max, ratio, ratio >= 0.7 && ours.non_2xx == 0 ? "met" : "MISSED");
  }
  ours_pool.stop();
  minimal_pool.stop();
}
// One iteration already holds four wrk runs, two per server. Real time is used because the work
// happens in the server threads and in wrk, not on the benchmark's own thread.
BENCHMARK(BM_IdentityReadRoute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
