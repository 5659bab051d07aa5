// Two pellum-node processes on loopback, end to end: an ADVERTISE posted to
// node A's "/envelopes/send" until its record arrives on node B's
// "/ws/inbox" (gossip on "/pellum/v1/broadcast"), side by side with the bare
// Ed25519 sign-plus-verify and the inbound gate of the same run, plus the
// resident memory of an idle node and its time from spawn to "API listening".
//
//   tests/interop/netns-run build-bench/bench/e2e_bench
//
// BM_SignVerify    sign and verify the signing bytes of an ADVERTISE of the
//                  size posted below, one pair per item.
// BM_GossipGate    the real gossip handler of a node object, valid envelopes.
// BM_EndToEnd      latency p50/p99 at a paced 50 envelopes/s (under the
//                  receiver's per-peer inbound window), then the sustained
//                  rate of an unpaced burst: how fast A's API takes sends,
//                  how many reach B per second, and what refused the rest.
//                  The nodes get PELLUM_BENCH_SEND_WINDOW, which only a
//                  PELLUM_BENCH_HOOKS build of the node reads.
//                  Argument: the nodes' worker threads (PELLUM_WORKER_THREADS),
//                  0 for the default of one per core; the summary compares
//                  the default run with the goal.
// BM_StartToApi    spawn to the "API listening" log line, mean of 10 starts,
//                  with the time to the key (process loaded, identity read)
//                  and to the swarm (bootstrap line) on the way.
//
// Every process started here is killed when the benchmark ends, and a
// watchdog ends the whole run (children included) if anything hangs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/node.hpp"
#include "node_processes.hpp"
#include "protocol/ed25519.hpp"
#include "protocol/envelope.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace node_bench;

using protocol::Envelope;
using protocol::MsgType;

// The ADVERTISE payload every envelope of this benchmark carries.
constexpr size_t kPayloadBytes = 120;
// The same 120 bytes ('A' each) in base64, as the API takes them.
std::string payload_b64() {
  std::string s;
  for (size_t i = 0; i < kPayloadBytes / 3; ++i) s += "QUFB";
  return s;
}

const std::string kApiSecret = "e2e-bench-master-secret";
// The API's send window raised far above any run of this benchmark.
const std::string kSendWindow = "1000000";

// ---------------------------------------------------------------- results

// Figures that the summary after the run compares; NaN when not measured.
struct Figures {
  double sign_verify_per_s = std::nan("");
  double gate_per_s = std::nan("");
  double p50_us = std::nan(""), p99_us = std::nan("");
  double latency_samples = 0, latency_lost = 0;
  double accept_per_s = std::nan("");     // A's API answered sends per second
  double accept_one_thread_per_s = std::nan("");  // the same, nodes on one worker thread
  double delivered_per_s = std::nan("");  // records on B's inbox per second
  double burst_sent = 0, burst_delivered = 0, burst_gate_drops = 0, burst_refused = 0;
  double a_cores = std::nan(""), b_cores = std::nan("");  // CPU cores each node used during the burst
  double rss_a_mib = std::nan(""), rss_b_mib = std::nan("");
  double start_ms = std::nan("");
  double to_key_ms = std::nan(""), to_swarm_ms = std::nan("");
  std::string note;
};
Figures g_fig;

// ---------------------------------------------------------------- API clients

// One keep-alive connection to a node's API.
class ApiClient {
 public:
  explicit ApiClient(uint16_t port) : stream_(io_), port_(port) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  // One send as the node; the HTTP status and body of the answer.
  std::pair<int, std::string> send_advertise() {
    static const std::string body = nlohmann::json{{"msg_type", "ADVERTISE"},
                                                   {"conversation_id", std::string(32, '0')},
                                                   {"payload_b64", payload_b64()}}
                                        .dump();
    http::request<http::string_body> req{http::verb::post, "/envelopes/send", 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port_));
    req.set(http::field::content_type, "application/json");
    req.set(http::field::authorization, "Bearer " + kApiSecret);
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buf_, res);
    return {res.result_int(), std::move(res.body())};
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  uint16_t port_;
};

// Reads "/ws/inbox" of a node and notes when each ADVERTISE of one sender
// arrived, by nonce.
class InboxReader {
 public:
  InboxReader(uint16_t port, std::string sender) : ws_(io_), sender_(std::move(sender)) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/ws/inbox?token=" + kApiSecret);
    thread_ = std::thread([this] { read_loop(); });
  }
  ~InboxReader() {
    // Shutting the socket down ends the blocking read of the reader thread.
    ::shutdown(beast::get_lowest_layer(ws_).socket().native_handle(), SHUT_RDWR);
    thread_.join();
  }

  size_t size() {
    std::lock_guard lk(mu_);
    return arrivals_.size();
  }
  // Waits until `n` records are in or `bound` has passed.
  void wait_for(size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, bound, [&] { return arrivals_.size() >= n || closed_; });
  }
  std::map<uint64_t, Clock::time_point> take() {
    std::lock_guard lk(mu_);
    return std::exchange(arrivals_, {});
  }

 private:
  void read_loop() {
    beast::flat_buffer buf;
    for (;;) {
      beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) break;
      auto now = Clock::now();
      auto doc = nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      buf.clear();
      if (!doc.is_object() || doc.value("msg_type", "") != "ADVERTISE" || doc.value("sender", "") != sender_) continue;
      std::lock_guard lk(mu_);
      arrivals_.emplace(doc.value("nonce", uint64_t{0}), now);
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string sender_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Clock::time_point> arrivals_;
  bool closed_ = false;
};

// ---------------------------------------------------------------- nodes

struct Node {
  std::filesystem::path dir;
  uint16_t p2p_port = 0, api_port = 0;
  std::unique_ptr<NodeProcess> proc;
  std::string multiaddr, agent_id;
};

Node start_node(const std::filesystem::path& dir, const std::string& name, const std::string& rpc,
                const std::vector<std::string>& bootstrap, const std::string& log_filter,
                unsigned worker_threads = 0) {
  Node n;
  n.dir = dir;
  std::filesystem::create_directories(dir);
  n.p2p_port = free_port();
  n.api_port = free_port();
  n.proc = launch_node(dir, n.p2p_port, n.api_port,
                       {.name = name, .rpc = rpc, .api_secret = kApiSecret, .log_filter = log_filter,
                        .send_window = kSendWindow, .bootstrap = bootstrap, .worker_threads = worker_threads,
                        .extra_args = {}});
  return n;
}

// Waits for the start-up lines; false (with the reason in `why`) if one is missing.
bool ready(Node& n, std::string& why) {
  auto addr = n.proc->wait_match(kBootstrapLine, 10s);
  auto agent = n.proc->wait_match(kStartingLine, 1s);
  auto api = n.proc->wait_match(kApiLine, 10s);
  if (!addr || !agent || !api) {
    why = "node did not start:\n" + n.proc->tail(20);
    return false;
  }
  n.multiaddr = (*addr)[1];
  n.agent_id = (*agent)[1];
  return true;
}


// ---------------------------------------------------------------- benchmarks

Envelope sample_envelope(const protocol::ed25519::SigningKey& key) {
  return Envelope::build(MsgType::ADVERTISE, key.public_key(), {}, 1000, 1, {}, base::Bytes(kPayloadBytes, 0x41), key);
}

void BM_SignVerify(benchmark::State& state) {
  auto key = protocol::ed25519::SigningKey::from_seed({7, 7});
  auto msg = sample_envelope(key).signing_bytes();
  auto started = Clock::now();
  for (auto _ : state) {
    auto sig = key.sign(msg);
    bool ok = protocol::ed25519::verify(key.public_key(), msg, sig);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("verify refused its own signature");
  }
  g_fig.sign_verify_per_s = static_cast<double>(state.iterations()) / secs(Clock::now() - started);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignVerify)->Unit(benchmark::kMicrosecond);

// Valid ADVERTISEs through the node object's gossip handler, each from
// another forwarding peer so that the per-peer window never refuses one.
void BM_GossipGate(benchmark::State& state) {
  boost::asio::io_context io;
  config::Config s;
  s.log_dir = "/nonexistent-e2e-bench-log";
  node::PellumNode n(io.get_executor(), s, identity::AgentIdentity::from_seed({1}), {});
  auto key = protocol::ed25519::SigningKey::from_seed({9, 9});
  std::vector<p2p::PeerId> relays;
  for (int i = 0; i < 4096; ++i) relays.push_back(p2p::PeerId::random());
  base::Bytes vk(key.public_key().begin(), key.public_key().end());
  base::Bytes beacon_payload = vk;
  beacon_payload.insert(beacon_payload.end(), vk.begin(), vk.end());
  auto beacon = *Envelope::build(MsgType::BEACON, key.public_key(), {}, 0, 1, {}, beacon_payload, key).to_cbor();
  n.inbound().handle_pubsub_message(relays[0], {relays[0], beacon, 1, "/pellum/v1/broadcast"});
  uint64_t nonce = 2;
  size_t relay = 0, items = 0;
  Clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<base::Bytes> batch;
    for (int i = 0; i < 256; ++i) {
      batch.push_back(*Envelope::build(MsgType::ADVERTISE, key.public_key(), {}, 0, nonce++, {},
                                       base::Bytes(kPayloadBytes, 0x41), key)
                           .to_cbor());
    }
    state.ResumeTiming();
    auto t0 = Clock::now();
    for (auto& b : batch) {
      const auto& from = relays[relay++ % relays.size()];
      n.inbound().handle_pubsub_message(from, {from, std::move(b), nonce, "/pellum/v1/broadcast"});
    }
    spent += Clock::now() - t0;
    items += 256;
  }
  if (n.envelope_logger().leaf_count() != items + 1) state.SkipWithError("not every envelope passed the gate");
  g_fig.gate_per_s = static_cast<double>(items) / secs(spent);
  state.SetItemsProcessed(static_cast<int64_t>(items));
}
BENCHMARK(BM_GossipGate)->Unit(benchmark::kMillisecond);

constexpr size_t kLatencyCount = 300;        // paced at kLatencyGap
constexpr auto kLatencyGap = 20ms;           // 50 per second
constexpr size_t kBurstCount = 10000;        // unpaced
constexpr size_t kBurstSenders = 16;         // connections sending at once
const char* kGateDrop = "Rate limit exceeded for pubsub peer";

// The body of BM_EndToEnd; an error text when a step failed.
std::optional<std::string> end_to_end(benchmark::State& state, unsigned threads) {
  Scratch scratch;
  FakeSolanaRpc rpc;
  // B logs the gate's refusals, so that whatever it drops can be named.
  Node a = start_node(scratch.dir / "a", "alpha", rpc.url(), {}, "pellum_node=info,libp2p=warn", threads);
  std::string why;
  if (!ready(a, why)) return why;
  Node b = start_node(scratch.dir / "b", "bravo", rpc.url(), {a.multiaddr},
                      "pellum_node=info,pellum_node::node=debug,libp2p=warn", threads);
  if (!ready(b, why)) return why;

  // They see each other once each has registered the other's BEACON.
  if (!a.proc->wait_match(std::regex("BEACON: registered agent " + b.agent_id), 40s) ||
      !b.proc->wait_match(std::regex("BEACON: registered agent " + a.agent_id), 40s)) {
    return "the nodes did not register each other:\nA:\n" + a.proc->tail(15) + "B:\n" + b.proc->tail(15);
  }

  // Only the run with the default threads feeds the summary's figures.
  Figures scratch_fig;
  Figures& fig = threads == 0 ? g_fig : scratch_fig;

  // Idle, one peer each.
  std::this_thread::sleep_for(3s);
  fig.rss_a_mib = rss_mib(a.proc->pid());
  fig.rss_b_mib = rss_mib(b.proc->pid());

  InboxReader inbox(b.api_port, a.agent_id);
  ApiClient api(a.api_port);

  // Warm-up: the first ADVERTISE that arrives shows the gossip mesh is up.
  bool through = false;
  for (int i = 0; i < 40 && !through; ++i) {
    auto [status, body] = api.send_advertise();
    if (status != 200) return fmt::format("warm-up send answered {}: {}", status, body);
    inbox.wait_for(1, 500ms);
    through = inbox.size() > 0;
  }
  if (!through) return "no ADVERTISE reached B's inbox within 20 s";
  std::this_thread::sleep_for(1100ms);  // a fresh inbound window on B
  inbox.take();

  // Latency, paced under B's per-peer inbound window.
  std::map<uint64_t, Clock::time_point> sent_at;
  auto next = Clock::now();
  for (size_t i = 0; i < kLatencyCount; ++i) {
    std::this_thread::sleep_until(next);
    next += kLatencyGap;
    auto t0 = Clock::now();
    auto [status, body] = api.send_advertise();
    if (status == 429) return "A's send window refused a paced send (is PELLUM_BENCH_SEND_WINDOW built in?)";
    if (status != 200) return fmt::format("send answered {}: {}", status, body);
    sent_at.emplace(nlohmann::json::parse(body).at("nonce").get<uint64_t>(), t0);
  }
  inbox.wait_for(kLatencyCount, 3s);
  auto arrived = inbox.take();
  std::vector<double> lat;
  for (const auto& [nonce, t0] : sent_at) {
    if (auto it = arrived.find(nonce); it != arrived.end()) {
      lat.push_back(std::chrono::duration<double, std::micro>(it->second - t0).count());
    }
  }
  fig.latency_samples = static_cast<double>(lat.size());
  fig.latency_lost = static_cast<double>(kLatencyCount - lat.size());
  fig.p50_us = percentile(lat, 0.50);
  fig.p99_us = percentile(lat, 0.99);
  std::this_thread::sleep_for(1100ms);

  // Burst: every sender connection posts as fast as A answers.
  size_t drops_before = b.proc->count(kGateDrop);
  std::atomic<size_t> next_send{0}, ok{0}, refused{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> senders;
  double a_cpu0 = cpu_seconds(a.proc->pid()), b_cpu0 = cpu_seconds(b.proc->pid());
  auto burst_start = Clock::now();
  for (size_t s = 0; s < kBurstSenders; ++s) {
    senders.emplace_back([&] {
      try {
        ApiClient c(a.api_port);
        while (next_send.fetch_add(1) < kBurstCount) {
          auto [status, body] = c.send_advertise();
          (status == 200 ? ok : refused).fetch_add(1);
        }
      } catch (const std::exception&) {
        failed = true;
      }
    });
  }
  for (auto& t : senders) t.join();
  auto burst_sent_end = Clock::now();
  fig.a_cores = (cpu_seconds(a.proc->pid()) - a_cpu0) / secs(burst_sent_end - burst_start);
  fig.b_cores = (cpu_seconds(b.proc->pid()) - b_cpu0) / secs(burst_sent_end - burst_start);
  if (failed) return "a burst connection to A's API failed";
  inbox.wait_for(ok.load(), 3s);
  auto burst = inbox.take();
  Clock::time_point last = burst_start;
  for (const auto& [nonce, at] : burst) last = std::max(last, at);
  // Refusals may still be on their way into B's log.
  std::this_thread::sleep_for(200ms);

  fig.burst_sent = static_cast<double>(ok.load());
  fig.burst_refused = static_cast<double>(refused.load());
  fig.burst_delivered = static_cast<double>(burst.size());
  fig.burst_gate_drops = static_cast<double>(b.proc->count(kGateDrop) - drops_before);
  fig.accept_per_s = static_cast<double>(ok.load()) / secs(burst_sent_end - burst_start);
  fig.delivered_per_s = burst.empty() ? 0 : static_cast<double>(burst.size()) / secs(last - burst_start);
  if (refused.load() > 0) fig.note = "A's API refused some burst sends (send window not raised in this build?)";

  state.counters["p50_us"] = fig.p50_us;
  state.counters["p99_us"] = fig.p99_us;
  state.counters["lat_lost"] = fig.latency_lost;
  state.counters["accept_per_s"] = fig.accept_per_s;
  state.counters["delivered_per_s"] = fig.delivered_per_s;
  state.counters["burst_sent"] = fig.burst_sent;
  state.counters["burst_delivered"] = fig.burst_delivered;
  state.counters["gate_drops"] = fig.burst_gate_drops;
  state.counters["a_cores"] = fig.a_cores;
  state.counters["b_cores"] = fig.b_cores;
  state.counters["idle_rss_mib"] = std::max(fig.rss_a_mib, fig.rss_b_mib);
  if (threads == 1) g_fig.accept_one_thread_per_s = fig.accept_per_s;
  return std::nullopt;
}

void BM_EndToEnd(benchmark::State& state) {
  for (auto _ : state) {
    try {
      if (auto err = end_to_end(state, static_cast<unsigned>(state.range(0)))) state.SkipWithError(err->c_str());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
}
BENCHMARK(BM_EndToEnd)->ArgName("threads")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_StartToApi(benchmark::State& state) {
  for (auto _ : state) {
    Scratch scratch;
    FakeSolanaRpc rpc;
    std::vector<double> ms;
    double key_sum = 0, swarm_sum = 0;
    auto since_spawn = [](const NodeProcess& p, Clock::time_point at) {
      return std::chrono::duration<double, std::milli>(at - p.spawned_at()).count();
    };
    for (int i = 0; i < 10; ++i) {
      // The key file exists from the second start on, as on a real restart.
      Node n = start_node(scratch.dir, "start", rpc.url(), {}, "pellum_node=info,libp2p=warn");
      Clock::time_point key_at, swarm_at, api_at;
      if (!n.proc->wait_match(kApiLine, 10s, &api_at) || !n.proc->wait_match(kStartingLine, 1s, &key_at) ||
          !n.proc->wait_match(kBootstrapLine, 1s, &swarm_at)) {
        state.SkipWithError(("no \"API listening\" line:\n" + n.proc->tail(10)).c_str());
        break;
      }
      ms.push_back(since_spawn(*n.proc, api_at));
      key_sum += since_spawn(*n.proc, key_at);
      swarm_sum += since_spawn(*n.proc, swarm_at);
    }
    if (ms.size() < 10) break;
    double sum = 0;
    for (double m : ms) sum += m;
    g_fig.start_ms = sum / static_cast<double>(ms.size());
    g_fig.to_key_ms = key_sum / static_cast<double>(ms.size());
    g_fig.to_swarm_ms = swarm_sum / static_cast<double>(ms.size());
    state.counters["start_ms"] = g_fig.start_ms;
    state.counters["start_ms_max"] = *std::max_element(ms.begin(), ms.end());
    state.counters["to_key_ms"] = g_fig.to_key_ms;
    state.counters["to_swarm_ms"] = g_fig.to_swarm_ms;
  }
}
BENCHMARK(BM_StartToApi)->Iterations(1)->Unit(benchmark::kMillisecond);

void summary() {
  const Figures& f = g_fig;
  auto line = [](std::string text) { std::printf("e2e: %s\n", text.c_str()); };
  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  if (!std::isnan(f.p50_us)) {
    line(fmt::format("latency A send -> B inbox: p50 = {:.0f} us, p99 = {:.0f} us ({} of {} paced at 50/s arrived)",
                     f.p50_us, f.p99_us, f.latency_samples, f.latency_samples + f.latency_lost));
  }
  if (!std::isnan(f.delivered_per_s)) {
    line(fmt::format("burst of {} sends: A's API took {:.0f}/s; B's inbox got {} of them, {:.0f}/s; "
                     "B's per-peer inbound window dropped {}; CPU cores used meanwhile: A {:.2f}, B {:.2f}",
                     f.burst_sent + f.burst_refused, f.accept_per_s, f.burst_delivered, f.delivered_per_s,
                     f.burst_gate_drops, f.a_cores, f.b_cores));
    if (f.burst_refused > 0) line(fmt::format("A's API refused {} burst sends: {}", f.burst_refused, f.note));
  }
  if (!std::isnan(f.sign_verify_per_s)) {
    line(fmt::format("bare sign+verify {:.0f}/s, gossip gate {:.0f}/s", f.sign_verify_per_s, f.gate_per_s));
  }
  if (!std::isnan(f.delivered_per_s) && !std::isnan(f.sign_verify_per_s)) {
    double r = f.delivered_per_s / f.sign_verify_per_s;
    line(fmt::format("ratio full path / sign+verify = {:.4f} (goal >= 0.5) {}", r, verdict(r >= 0.5)));
    line(fmt::format("ratio A's send side / sign+verify = {:.4f}", f.accept_per_s / f.sign_verify_per_s));
    if (!std::isnan(f.accept_one_thread_per_s)) {
      line(fmt::format("A's send side with the nodes on one worker thread: {:.0f}/s, ratio {:.4f}",
                       f.accept_one_thread_per_s, f.accept_one_thread_per_s / f.sign_verify_per_s));
    }
  }
  if (!std::isnan(f.rss_a_mib)) {
    double m = std::max(f.rss_a_mib, f.rss_b_mib);
    line(fmt::format("idle RSS with one peer: A {:.1f} MiB, B {:.1f} MiB (goal < 30 MiB) {}", f.rss_a_mib,
                     f.rss_b_mib, verdict(m < 30)));
  }
  if (!std::isnan(f.start_ms)) {
    line(fmt::format("spawn to \"API listening\": {:.1f} ms, mean of 10 (goal < 100 ms) {}; "
                     "key read at {:.1f} ms, swarm listening at {:.1f} ms",
                     f.start_ms, verdict(f.start_ms < 100), f.to_key_ms, f.to_swarm_ms));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  arm_watchdog("e2e_bench", 300s);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  kill_children();
  return 0;
}
