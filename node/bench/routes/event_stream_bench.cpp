// "/ws/events" fan-out: 100 WebSocket clients that read everything and one
// that never reads, while the node raises 10,000 events a second (through
// ApiState::send_event) for a few seconds.
//
// Every reading client must get every event, in order. The stalled client
// must cost bounded memory: the broadcast queue keeps one ring of shared
// records whatever a subscriber does, so the stalled one skips what it missed
// instead of holding a backlog. The process's resident memory is sampled
// through the run; once the run is over the stalled client reads what it
// still can, which shows how many events the queue skipped for it.
//
// Counters: events, readers_complete (of 100), min_received, max_gap_events
// (events a reader missed, over all readers), stalled_received,
// stalled_skipped, rss_before_kib, rss_peak_kib, rss_after_kib,
// unbounded_backlog_kib (what a queue without a bound would have held for the
// stalled client).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <charconv>
#include <malloc.h>
#include <cstdio>

#include "api/router.hpp"
#include "api/server.hpp"
#include "api/state.hpp"
#include "routes/routes.hpp"
#include "bench_support.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<beast::tcp_stream>;
using namespace std::chrono_literals;

constexpr int kServerThreads = 4;
constexpr int kClientThreads = 2;
constexpr int kReaders = 100;
constexpr std::uint64_t kEventsPerSecond = 10000;
constexpr std::uint64_t kSeconds = 5;
constexpr std::uint64_t kEvents = kEventsPerSecond * kSeconds;
const std::string kReadKey = "read-key-0123456789abcdef0123456789abcdef";

// What one client saw. Written by its own read task, read by the benchmark.
struct ClientStats {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> missed{0};  // events skipped between two it got
  std::uint64_t next_slot = 0;           // read task only
};

// The "slot" member of an envelope event, which carries the event's number.
std::optional<std::uint64_t> slot_of(std::string_view json) {
  constexpr std::string_view kKey = R"("slot":)";
  auto at = json.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  const char* begin = json.data() + at + kKey.size();
  auto [end, ec] = std::from_chars(begin, json.data() + json.size(), v);
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

// `receive_buffer` set: the socket's receive buffer is pinned to that size,
// as on a small device, so a client that reads nothing stops the flow soon
// instead of letting loopback's buffers of several MiB absorb the run.
asio::awaitable<std::shared_ptr<WsStream>> connect(std::uint16_t port, std::optional<int> receive_buffer = {}) {
  auto ws = std::make_shared<WsStream>(co_await asio::this_coro::executor);
  if (receive_buffer) {
    auto& socket = beast::get_lowest_layer(*ws).socket();
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
  }
  beast::get_lowest_layer(*ws).expires_after(10s);
  co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                      asio::use_awaitable);
  beast::get_lowest_layer(*ws).expires_never();
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + kReadKey); }));
  co_await ws->async_handshake("127.0.0.1", "/ws/events", asio::use_awaitable);
  co_return ws;
}

// Reads frames until the stream ends, or until none came for `idle` when set.
asio::awaitable<void> read_all(std::shared_ptr<WsStream> ws, std::shared_ptr<ClientStats> stats,
                               std::optional<std::chrono::milliseconds> idle) {
  beast::flat_buffer buffer;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (idle) {
      timer.expires_after(*idle);
      timer.async_wait([ws](beast::error_code ec) {
        if (!ec) beast::get_lowest_layer(*ws).cancel();
      });
    }
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (idle) timer.cancel();
    if (ec) co_return;
    auto slot = slot_of(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    buffer.consume(buffer.size());
    if (!slot) continue;
    if (*slot > stats->next_slot) stats->missed.fetch_add(*slot - stats->next_slot, std::memory_order_relaxed);
    stats->next_slot = *slot + 1;
    stats->received.fetch_add(1, std::memory_order_relaxed);
  }
}

// The API of a node with one read key, served on a loopback port on the
// `server` threads: its state parts (kept for the run: they own what the
// state publishes to), the state itself and the port.
struct ServedApi {
  api::ApiStateParts parts;
  api::ApiState state;
  std::uint16_t port;
};

ServedApi serve_api(api_bench::ThreadPool& server, api::ServerLimits limits = {}) {
  api::ApiStateOptions options;
  options.config = std::make_shared<const config::Config>(config::Config{
      .api_secret = "master-secret-0123456789abcdef0123456789abcdef", .api_read_keys = {kReadKey}});
  auto parts = api::ApiState::create(server.io().get_executor(), std::move(options));
  const api::ApiState state = parts.state;
  tcp::acceptor acceptor(server.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(server.io(), api::serve_on(std::move(acceptor), api::build_router(state, {}), limits),
                 asio::detached);
  return {std::move(parts), state, port};
}

void BM_EventStreamFanout(benchmark::State& state) {
  for (auto _ : state) {
    api_bench::ThreadPool server(kServerThreads);
    api_bench::ThreadPool clients(kClientThreads);

    auto api = serve_api(server);
    const api::ApiState api_state = api.state;
    const auto port = api.port;

    std::vector<std::shared_ptr<ClientStats>> readers;
    for (int i = 0; i < kReaders; ++i) {
      auto stats = std::make_shared<ClientStats>();
      readers.push_back(stats);
      asio::co_spawn(
          asio::make_strand(clients.io()),
          [port, stats]() -> asio::awaitable<void> {
            auto ws = co_await connect(port);
            co_await read_all(ws, stats, std::nullopt);
          },
          asio::detached);
    }
    auto stalled = asio::co_spawn(asio::make_strand(clients.io()), connect(port, 16 * 1024), asio::use_future);
    if (stalled.wait_for(20s) != std::future_status::ready) {
      state.SkipWithError("the stalled client did not connect");
      break;
    }
    std::shared_ptr<WsStream> stalled_ws = stalled.get();

    // Stream tasks subscribe just after their handshake.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (api_state->event_tx->subscriber_count() < kReaders + 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    if (api_state->event_tx->subscriber_count() != kReaders + 1) {
      state.SkipWithError("not every client subscribed");
      break;
    }

    const long rss_before = api_bench::rss_kib();
    const double cpu_before = api_bench::cpu_micros();
    std::atomic<long> rss_peak{rss_before};
    std::atomic<bool> sending{true};
    std::thread sampler([&] {
      while (sending.load()) {
        rss_peak.store(std::max(rss_peak.load(), api_bench::rss_kib()));
        std::this_thread::sleep_for(50ms);
      }
    });

    const std::string sender = std::string(64, 'a');
    std::size_t event_json_bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kEvents; ++i) {
      api_state.send_event(api::EnvelopeEvent{sender, "Propose", i});
      if (i % 10 == 9) std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 * (i + 1) / kEventsPerSecond));
    }
    const double send_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    event_json_bytes = api::to_json(api::ApiEvent{api::EnvelopeEvent{sender, "Propose", kEvents}}).size();

    auto all_in = [&] {
      for (auto& r : readers)
        if (r->received.load() + r->missed.load() < kEvents) return false;
      return true;
    };
    deadline = std::chrono::steady_clock::now() + 15s;
    while (!all_in() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    sending.store(false);
    sampler.join();
    const long rss_after = api_bench::rss_kib();
    const double cpu_used = api_bench::cpu_micros() - cpu_before;
    const double wall_used = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();

    // The stalled client now reads what the socket buffers and the ring
    // still hold; everything else the queue skipped for it.
    auto stalled_stats = std::make_shared<ClientStats>();
    auto drained = asio::co_spawn(stalled_ws->get_executor(), read_all(stalled_ws, stalled_stats, 1000ms),
                                  asio::use_future);
    drained.wait_for(30s);
    const std::uint64_t stalled_received = stalled_stats->received.load();

    std::uint64_t min_received = kEvents, complete = 0, missed = 0, delivered = 0;
    for (auto& r : readers) {
      min_received = std::min<std::uint64_t>(min_received, r->received.load());
      delivered += r->received.load();
      missed += r->missed.load();
      if (r->received.load() == kEvents) ++complete;
    }
    state.counters["events"] = static_cast<double>(kEvents);
    state.counters["send_secs"] = send_secs;
    state.counters["readers_complete"] = static_cast<double>(complete);
    state.counters["min_received"] = static_cast<double>(min_received);
    state.counters["max_gap_events"] = static_cast<double>(missed);
    state.counters["stalled_received"] = static_cast<double>(stalled_received);
    state.counters["stalled_skipped"] = static_cast<double>(kEvents - stalled_received);
    state.counters["rss_before_kib"] = static_cast<double>(rss_before);
    state.counters["rss_peak_kib"] = static_cast<double>(rss_peak.load());
    state.counters["rss_after_kib"] = static_cast<double>(rss_after);
    const double unbounded_kib = static_cast<double>(kEvents * event_json_bytes) / 1024.0;
    state.counters["unbounded_backlog_kib"] = unbounded_kib;
    // Server and clients share the process: CPU per frame delivered, and the
    // cores the process got, tell a starved run from a slow one.
    const double cpu_per_frame_us = delivered > 0 ? cpu_used / static_cast<double>(delivered) : 0;
    state.counters["cpu_us_per_frame"] = cpu_per_frame_us;
    state.counters["cores_used"] = wall_used > 0 ? cpu_used / wall_used : 0;
    std::printf(
        "/ws/events: %llu events at %llu/s (sent in %.2f s) to %d readers and 1 stalled client\n"
        "readers with every event: %llu of %d (fewest received %llu, events missed over all readers %llu): %s\n"
        "stalled client: received %llu, skipped by the queue %llu (ring of %zu records)\n"
        "RSS before %ld KiB, peak %ld KiB, after %ld KiB (growth %ld KiB; an unbounded backlog for the stalled "
        "client alone would hold %.0f KiB of event text)\n"
        "CPU (server and clients together) %.2f us per frame delivered, %.2f cores used\n",
        static_cast<unsigned long long>(kEvents), static_cast<unsigned long long>(kEventsPerSecond), send_secs,
        kReaders, static_cast<unsigned long long>(complete), kReaders, static_cast<unsigned long long>(min_received),
        static_cast<unsigned long long>(missed), complete == kReaders ? "met" : "MISSED",
        static_cast<unsigned long long>(stalled_received),
        static_cast<unsigned long long>(kEvents - stalled_received), api_state->event_tx->capacity(), rss_before,
        rss_peak.load(), rss_after, rss_peak.load() - rss_before, unbounded_kib, cpu_per_frame_us,
        wall_used > 0 ? cpu_used / wall_used : 0);

    clients.stop();
    server.stop();
  }
}
BENCHMARK(BM_EventStreamFanout)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 500 "/ws/events" clients that never read, with small receive buffers,
// while the node raises 10,000 events of 4 KiB a second for kStalledSeconds.
// Each stalled client may hold only its own write buffers (and what the
// kernel queues) until the server cuts it off (after a stall timeout of 2 s
// here): the heap must not grow with the events, and must come back once the
// clients are gone. Heap figures are the allocator's bytes in use
// (mallinfo2); RSS is shown beside them, though the allocator keeps pages it
// got back.
//
// Goal: every stalled client cut off, heap peak growth under 128 KiB per
// client (two write buffers of 16 KiB and a frame each, the WebSocket's own
// buffers, the connection's tasks), whatever the number of events, and heap
// after the cut within 1 MiB of before.
constexpr int kStalledClients = 500;

long heap_kib() { return static_cast<long>(mallinfo2().uordblks / 1024); }
constexpr std::uint64_t kStalledSeconds = 6;

void BM_StalledReaders(benchmark::State& state) {
  for (auto _ : state) {
    api_bench::ThreadPool server(kServerThreads);
    api_bench::ThreadPool clients(kClientThreads);
    api::ServerLimits limits;
    limits.stalled_stream_timeout = 2s;
    auto api = serve_api(server, limits);
    const api::ApiState api_state = api.state;
    const auto port = api.port;

    std::vector<std::shared_ptr<WsStream>> stalled;
    for (int i = 0; i < kStalledClients; ++i) {
      auto f = asio::co_spawn(asio::make_strand(clients.io()), connect(port, 16 * 1024), asio::use_future);
      if (f.wait_for(20s) != std::future_status::ready) break;
      stalled.push_back(f.get());
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (api_state->event_tx->subscriber_count() < kStalledClients && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    if (api_state->event_tx->subscriber_count() != kStalledClients) {
      state.SkipWithError("not every client subscribed");
      break;
    }

    const long rss_before = api_bench::rss_kib();
    long rss_peak = rss_before;
    const long heap_before = heap_kib();
    long heap_peak = heap_before;
    const std::string pad(4096, 'p');
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kEventsPerSecond * kStalledSeconds; ++i) {
      api_state.send_event(api::ReputationUpdateEvent{pad, static_cast<std::int64_t>(i), 0});
      if (i % 100 == 99) {
        rss_peak = std::max(rss_peak, api_bench::rss_kib());
        heap_peak = std::max(heap_peak, heap_kib());
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 * (i + 1) / kEventsPerSecond));
      }
    }
    deadline = std::chrono::steady_clock::now() + 10s;
    while (api_state->event_tx->subscriber_count() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    const double cut_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(200ms);
    const long rss_after = api_bench::rss_kib();
    const long heap_after = heap_kib();
    const std::size_t left = api_state->event_tx->subscriber_count();
    const std::size_t cut = kStalledClients - left;

    const bool met = left == 0 && heap_peak - heap_before < 128L * kStalledClients && heap_after - heap_before < 1024;
    state.counters["stalled_clients"] = kStalledClients;
    state.counters["cut_off"] = static_cast<double>(cut);
    state.counters["heap_before_kib"] = static_cast<double>(heap_before);
    state.counters["heap_peak_kib"] = static_cast<double>(heap_peak);
    state.counters["heap_after_kib"] = static_cast<double>(heap_after);
    state.counters["rss_before_kib"] = static_cast<double>(rss_before);
    state.counters["rss_peak_kib"] = static_cast<double>(rss_peak);
    state.counters["rss_after_kib"] = static_cast<double>(rss_after);
    std::printf(
        "/ws/events: %d clients that never read, %llu events of 4 KiB at %llu/s, stall timeout 2 s\n"
        "cut off: %zu of %d (the last %.1f s after the first event)\n"
        "heap before %ld KiB, peak %ld KiB (growth %ld KiB, %.1f KiB a client), after %ld KiB; "
        "RSS before %ld KiB, peak %ld KiB, after %ld KiB: %s\n",
        kStalledClients, static_cast<unsigned long long>(kEventsPerSecond * kStalledSeconds),
        static_cast<unsigned long long>(kEventsPerSecond), cut, kStalledClients, cut_secs, heap_before, heap_peak,
        heap_peak - heap_before, static_cast<double>(heap_peak - heap_before) / kStalledClients, heap_after,
        rss_before, rss_peak, rss_after, met ? "met" : "MISSED");
    clients.stop();
    server.stop();
  }
}
BENCHMARK(BM_StalledReaders)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
