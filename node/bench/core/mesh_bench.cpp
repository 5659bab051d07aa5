// A mesh of pellum-node processes on loopback, every node publishing
// ADVERTISEs through its own "/envelopes/send" at a steady rate while every
// node's "/ws/inbox" is read: how much of what is published reaches every
// other node, how long that takes, and what each node costs meanwhile. The
// 10-node mesh and the 100-node mesh run the same load, one after the other,
// the 100-node mesh once more at one send a second, and the summary prints
// their figures side by side, each with its goal and "met" or "MISSED".
//
//   tests/interop/netns-run build-bench/bench/mesh_bench
//
// BM_Mesh/nodes:N/rate:R   N nodes, each posting R ADVERTISEs a second.
//   delivery_pct     records that arrived on the other nodes' inboxes, of
//                    (envelopes sent in the window) x (N - 1) (goal: 100)
//   p50_ms, p99_ms   dissemination time: from the moment the send was
//                    posted to the sender's API to the record on a
//                    receiver's inbox, over every arrival (p99 goal < 1 s)
//   sent_per_s       sends the APIs answered with 200, over the window
//   cores_per_node   CPU time (user + system) per node over the window,
//                    mean and most of one node
//   rss_mib          resident memory per node at the end of the window,
//                    mean and most
//   cpu_us_per_delivery  CPU time of all nodes over the window, per record
//                    that arrived: what one envelope costs the mesh (goal,
//                    10 nodes: at most twice the floor below)
//   floor_us         the CPU time of two Ed25519 verifies (the gossip
//                    message's signature and the envelope's), measured in
//                    this process during the same window: what a record
//                    received cannot cost less than
//   idle_ms_per_s    CPU time per node and second in a quiet spell before
//                    publishing (inbox streams open, nothing sent): the fixed
//                    cost the records then share
//   ctx_per_record   context switches of all nodes' threads over the
//                    window, per record that arrived: the wake-ups and
//                    hand-offs between threads a record costs (a count, so
//                    it does not depend on the machine's load)
//   idle_ctx_per_s   context switches per node and second in the quiet spell
//   cpu_wait         share of the window a node was runnable but had no CPU
//                    (/proc/<pid>/schedstat), mean: how far the machine,
//                    not the node, set the pace
//   registered_pct   peers each node had registered by BEACON (GET /peers)
//                    when publishing began, of N - 1, the fewest of a node
//   nodes_ended      nodes that ended by themselves during the run (each
//                    named on stderr with its last lines)
//
// How the mesh forms: node 0 starts alone; the others start in waves, each
// node given up to three nodes already up as its --bootstrap peers; the
// gossip mesh and the DHT take it from there. Publishing starts once every
// node has registered every other (or after a bound, which the figures then
// show), runs a few seconds unmeasured and then for the measured window.
//
// Every node runs with the node's own default worker threads. Environment: MESH_BENCH_SECONDS
// (the measured window, default 20), MESH_BENCH_RATE (sends a second of each
// node, default 10), MESH_BENCH_NODES (the large mesh, default 100),
// MESH_BENCH_SLOW_RATE (the second 100-node run, default 1),
// PELLUM_NODE_BIN (another node program, e.g. a sanitizer build),
// MESH_BENCH_WORKER_THREADS (PELLUM_WORKER_THREADS of every node; unset or 0
// for the node's default).
//
// Every process started here is killed when the benchmark ends, and a
// watchdog ends the whole run (children included) if anything hangs.
#include <benchmark/benchmark.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket.hpp>

#include <charconv>
#include <memory>
#include <random>
#include <unordered_map>

#include "node_processes.hpp"
#include "protocol/ed25519.hpp"

namespace {

using namespace node_bench;
namespace websocket = beast::websocket;

const std::string kApiSecret = "mesh-bench-master-secret";
// The API's send window raised above anything this load posts.
const std::string kSendWindow = "1000000";
// Start-up lines and errors only: the per-envelope lines of the node loop
// would cost more than the envelopes.
const std::string kLogFilter = "pellum_node=info,pellum_node::node=warn,libp2p=warn";

constexpr auto kWarmUp = 3s;           // publishing before the measured window
constexpr auto kQuiet = 3s;            // the idle spell measured before publishing
constexpr auto kDrain = 5s;            // waiting for the last arrivals after it
constexpr auto kRegisterBound = 90s;   // waiting for every node to know every other
constexpr size_t kBootstrapPeers = 3;  // --bootstrap peers of each node after node 0
constexpr size_t kMaxWave = 10;        // nodes started at once

size_t env_number(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  size_t v = 0;
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && end == s.data() + s.size() ? v : fallback;
}

// The CPU time (of this thread) of two Ed25519 verifies of a message the
// size of a gossiped envelope, in microseconds: the least a received record
// costs, taken by the same library the node verifies with. Runs for about
// `spend` of CPU time.
double two_verifies_us(std::chrono::milliseconds spend) {
  auto key = protocol::ed25519::SigningKey::generate();
  std::vector<uint8_t> message(400, 0x5a);
  auto sig = key.sign(message);
  auto thread_cpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  };
  const double start = thread_cpu(), bound = 1e-3 * static_cast<double>(spend.count());
  size_t verifies = 0, valid = 0;
  while (thread_cpu() - start < bound) {
    for (int i = 0; i < 16; ++i, ++verifies) {
      message[verifies % message.size()] ^= 1;  // a fresh message each time
      valid += protocol::ed25519::verify(key.public_key(), message, sig) ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(valid);
  return 2e6 * (thread_cpu() - start) / static_cast<double>(verifies);
}

// The ADVERTISE body every send of this benchmark posts: 120 bytes of payload.
const std::string& send_body() {
  static const std::string body = [] {
    std::string payload;
    for (int i = 0; i < 40; ++i) payload += "QUFB";
    return nlohmann::json{{"msg_type", "ADVERTISE"}, {"conversation_id", std::string(32, '0')}, {"payload_b64", payload}}
        .dump();
  }();
  return body;
}

// The unsigned number after `"key":` in a compact JSON text, if any.
std::optional<uint64_t> number_field(std::string_view text, std::string_view key) {
  std::string pattern = fmt::format("\"{}\":", key);
  auto at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  at += pattern.size();
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), v);
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

// The string after `"key":"` in a compact JSON text that holds no escapes there.
std::optional<std::string_view> string_field(std::string_view text, std::string_view key) {
  std::string pattern = fmt::format("\"{}\":\"", key);
  auto at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  at += pattern.size();
  auto close = text.find('"', at);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(at, close - at);
}

// ---------------------------------------------------------------- nodes

struct Arrival {
  uint32_t sender;  // index of the sending node
  uint64_t nonce;
  Clock::time_point at;
};

struct Sent {
  uint64_t nonce;
  Clock::time_point at;  // when the send was posted
};

struct MeshNode {
  uint16_t p2p_port = 0, api_port = 0;
  std::unique_ptr<NodeProcess> proc;
  std::string multiaddr, agent_id;
  // Filled by the node's publisher and inbox reader, on the node's strand;
  // read once the I/O threads have stopped.
  std::vector<Sent> sent;
  std::vector<Arrival> arrivals;
  size_t refused = 0, failed_sends = 0, records_not_understood = 0;
  bool inbox_failed = false;
};

void start_node(MeshNode& n, const std::filesystem::path& dir, size_t index, const std::string& rpc,
                const std::vector<std::string>& bootstrap, size_t workers, size_t max_inbound) {
  std::filesystem::create_directories(dir);
  n.p2p_port = free_port();
  n.api_port = free_port();
  n.proc = launch_node(dir, n.p2p_port, n.api_port,
                       {.name = fmt::format("mesh{}", index), .rpc = rpc, .api_secret = kApiSecret,
                        .log_filter = kLogFilter, .send_window = kSendWindow, .bootstrap = bootstrap,
                        .worker_threads = static_cast<unsigned>(workers),
                        .extra_args = {"--max-inbound-per-ip", std::to_string(max_inbound)}});
}

// Waits for the start-up lines; an error text if one is missing.
std::optional<std::string> wait_ready(MeshNode& n, size_t index) {
  auto addr = n.proc->wait_match(kBootstrapLine, 30s);
  auto agent = n.proc->wait_match(kStartingLine, 5s);
  auto api = n.proc->wait_match(kApiLine, 30s);
  if (!addr || !agent || !api) return fmt::format("node {} did not start:\n{}", index, n.proc->tail(20));
  n.multiaddr = (*addr)[1];
  n.agent_id = (*agent)[1];
  return std::nullopt;
}

// How many peers a node has registered (entries of GET /peers); 0 when the
// API does not answer.
size_t registered_peers(uint16_t port) {
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(5s);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{http::verb::get, "/peers", 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    req.set(http::field::authorization, "Bearer " + kApiSecret);
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    if (res.result_int() != 200) return 0;
    size_t count = 0;
    for (size_t at = 0; (at = res.body().find("\"agent_id\"", at)) != std::string::npos; ++at) ++count;
    return count;
  } catch (const std::exception&) {
    return 0;
  }
}

// ---------------------------------------------------------------- load

// Posts one ADVERTISE every `gap` from `first` until `end` on one keep-alive
// connection. A send answered later than its successor was due is followed at
// once by the next, without making up for the lost time.
asio::awaitable<void> publish(MeshNode& n, Clock::time_point first, Clock::time_point end, Clock::duration gap) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), n.api_port),
                                             asio::as_tuple(asio::use_awaitable));
  if (cec) {
    ++n.failed_sends;
    co_return;
  }
  stream.socket().set_option(tcp::no_delay(true));
  http::request<http::string_body> req{http::verb::post, "/envelopes/send", 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", n.api_port));
  req.set(http::field::content_type, "application/json");
  req.set(http::field::authorization, "Bearer " + kApiSecret);
  req.keep_alive(true);
  req.body() = send_body();
  req.prepare_payload();
  beast::flat_buffer buf;
  asio::steady_timer timer(ex);
  for (auto next = first; next < end; next += gap) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto t0 = Clock::now();
    stream.expires_after(30s);
    auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      ++n.failed_sends;
      co_return;
    }
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(stream, buf, res, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      ++n.failed_sends;
      co_return;
    }
    if (res.result_int() != 200) {
      ++n.refused;
    } else if (auto nonce = number_field(res.body(), "nonce")) {
      n.sent.push_back({*nonce, t0});
    } else {
      ++n.failed_sends;
    }
    if (auto now = Clock::now(); next + gap < now) next = now - gap;
  }
}

// Reads a node's "/ws/inbox" until the I/O threads stop, noting each
// ADVERTISE of a node of the mesh with the time it arrived.
asio::awaitable<void> read_inbox(MeshNode& n, const std::unordered_map<std::string, uint32_t>& index_of) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(ex);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), n.api_port), asio::as_tuple(asio::use_awaitable));
  if (!cec) {
    auto [hec] = co_await ws.async_handshake(fmt::format("127.0.0.1:{}", n.api_port), "/ws/inbox?token=" + kApiSecret,
                                             asio::as_tuple(asio::use_awaitable));
    cec = hec;
  }
  if (cec) {
    n.inbox_failed = true;
    co_return;
  }
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, size] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      n.inbox_failed = true;
      co_return;
    }
    auto now = Clock::now();
    std::string_view text(static_cast<const char*>(buf.cdata().data()), buf.size());
    auto type = string_field(text, "msg_type");
    if (type && *type == "ADVERTISE") {
      auto sender = string_field(text, "sender");
      auto nonce = number_field(text, "nonce");
      auto it = sender ? index_of.find(std::string(*sender)) : index_of.end();
      if (it != index_of.end() && nonce)
        n.arrivals.push_back({it->second, *nonce, now});
      else
        ++n.records_not_understood;
    }
    buf.consume(buf.size());
  }
}

// ---------------------------------------------------------------- the run

struct Row {
  size_t nodes = 0, rate = 0;
  double delivery_pct = std::nan(""), p50_ms = std::nan(""), p99_ms = std::nan(""), max_ms = std::nan("");
  double sent_per_s = std::nan("");
  double cores_mean = std::nan(""), cores_max = std::nan("");
  double wait_mean = std::nan("");
  double cpu_us_per_delivery = std::nan("");
  double floor_us = std::nan("");       // two Ed25519 verifies, this run
  double idle_ms_per_s = std::nan("");  // CPU per node and second before publishing, mean
  double ctx_per_record = std::nan("");  // context switches of every node over the window, per arrival
  double idle_ctx_per_s = std::nan("");  // context switches per node and second before publishing, mean
  double rss_mean = std::nan(""), rss_max = std::nan("");
  double registered_pct = std::nan("");
  double register_s = std::nan("");
  size_t refused = 0, failed = 0, duplicates = 0, inbox_failures = 0, nodes_ended = 0;
};
std::vector<Row> g_rows;

std::optional<std::string> run_mesh(benchmark::State& state, Row& row) {
  const size_t n = row.nodes;
  const auto window = std::chrono::seconds(env_number("MESH_BENCH_SECONDS", 20));
  const size_t workers = env_number("MESH_BENCH_WORKER_THREADS", 0);
  Scratch scratch;
  FakeSolanaRpc rpc;
  std::vector<MeshNode> nodes(n);
  std::mt19937 rng(11);

  // Node 0 alone, then waves of nodes that bootstrap from nodes already up.
  start_node(nodes[0], scratch.dir / "n0", 0, rpc.url(), {}, workers, n + 16);
  if (auto err = wait_ready(nodes[0], 0)) return err;
  for (size_t up = 1; up < n;) {
    size_t wave = std::min({kMaxWave, up, n - up});
    for (size_t i = up; i < up + wave; ++i) {
      std::vector<size_t> pool(up);
      for (size_t j = 0; j < up; ++j) pool[j] = j;
      std::shuffle(pool.begin(), pool.end(), rng);
      std::vector<std::string> boot;
      for (size_t j = 0; j < std::min(kBootstrapPeers, up); ++j) boot.push_back(nodes[pool[j]].multiaddr);
      start_node(nodes[i], scratch.dir / fmt::format("n{}", i), i, rpc.url(), boot, workers, n + 16);
    }
    for (size_t i = up; i < up + wave; ++i)
      if (auto err = wait_ready(nodes[i], i)) return err;
    up += wave;
  }
  std::unordered_map<std::string, uint32_t> index_of;
  for (size_t i = 0; i < n; ++i) index_of.emplace(nodes[i].agent_id, static_cast<uint32_t>(i));

  // Until every node has registered every other by BEACON, or the bound.
  auto register_start = Clock::now();
  size_t fewest = 0;
  for (;;) {
    fewest = n;
    for (auto& node : nodes) fewest = std::min(fewest, registered_peers(node.api_port));
    bool any_ended = std::any_of(nodes.begin(), nodes.end(), [](MeshNode& m) { return m.proc->ended().has_value(); });
    if (fewest >= n - 1 || any_ended || Clock::now() - register_start > kRegisterBound) break;
    std::this_thread::sleep_for(1s);
  }
  row.registered_pct = 100.0 * static_cast<double>(fewest) / static_cast<double>(n - 1);
  row.register_s = secs(Clock::now() - register_start);

  // The load: a publisher and an inbox reader per node, on the node's strand,
  // two I/O threads for all of them.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / row.rate));
  for (auto& node : nodes) asio::co_spawn(asio::make_strand(io), read_inbox(node, index_of), asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&io] { io.run(); });
  std::this_thread::sleep_for(500ms);  // the inbox streams are open

  // The quiet spell: what the nodes cost with nothing to carry.
  {
    std::vector<double> idle0, switches0;
    for (auto& node : nodes) {
      idle0.push_back(cpu_seconds(node.proc->pid()));
      switches0.push_back(context_switches(node.proc->pid()));
    }
    std::this_thread::sleep_for(kQuiet);
    double idle = 0, switches = 0;
    for (size_t i = 0; i < n; ++i) {
      idle += cpu_seconds(nodes[i].proc->pid()) - idle0[i];
      switches += context_switches(nodes[i].proc->pid()) - switches0[i];
    }
    row.idle_ms_per_s = 1e3 * idle / static_cast<double>(n) / secs(kQuiet);
    row.idle_ctx_per_s = switches / static_cast<double>(n) / secs(kQuiet);
  }

  auto t0 = Clock::now() + 100ms;
  auto window_start = t0 + kWarmUp, window_end = window_start + window;
  std::uniform_int_distribution<int64_t> phase(0, gap.count() - 1);
  for (auto& node : nodes) {
    asio::co_spawn(asio::make_strand(io), publish(node, t0 + Clock::duration(phase(rng)), window_end, gap),
                   asio::detached);
  }
  std::this_thread::sleep_until(window_start);
  // For an outside profiler (perf stat -p) to attach for the window.
  std::fprintf(stderr, "mesh_bench: the measured window of %zu nodes begins (%lld s)\n", n,
               static_cast<long long>(window.count()));
  std::vector<double> cpu0, wait0, switches0;
  for (auto& node : nodes) {
    cpu0.push_back(cpu_seconds(node.proc->pid()));
    wait0.push_back(run_queue_wait_seconds(node.proc->pid()));
    switches0.push_back(context_switches(node.proc->pid()));
  }
  // The floor, under the same load as the nodes.
  row.floor_us = two_verifies_us(200ms);
  std::this_thread::sleep_until(window_end);
  std::vector<double> cores, waits, rss;
  double switches_total = 0;
  for (size_t i = 0; i < n; ++i) {
    if (nodes[i].proc->ended()) continue;
    cores.push_back((cpu_seconds(nodes[i].proc->pid()) - cpu0[i]) / secs(window));
    switches_total += context_switches(nodes[i].proc->pid()) - switches0[i];
    waits.push_back((run_queue_wait_seconds(nodes[i].proc->pid()) - wait0[i]) / secs(window));
    rss.push_back(rss_mib(nodes[i].proc->pid()));
  }
  std::this_thread::sleep_for(kDrain);
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();

  // Each envelope sent in the window, against each other node's arrivals.
  std::vector<std::unordered_map<uint64_t, Clock::time_point>> sent_at(n);
  size_t in_window = 0;
  for (size_t i = 0; i < n; ++i) {
    for (const auto& s : nodes[i].sent) {
      if (s.at >= window_start && s.at < window_end) {
        sent_at[i].emplace(s.nonce, s.at);
        ++in_window;
      }
    }
    row.refused += nodes[i].refused;
    row.failed += nodes[i].failed_sends;
    row.inbox_failures += nodes[i].inbox_failed ? 1 : 0;
  }
  std::vector<double> ms;
  for (size_t r = 0; r < n; ++r) {
    std::unordered_map<uint64_t, uint32_t> seen;  // (sender << 40 | nonce) -> count
    for (const auto& a : nodes[r].arrivals) {
      auto it = sent_at[a.sender].find(a.nonce);
      if (it == sent_at[a.sender].end()) continue;
      if (seen[(uint64_t{a.sender} << 40) | a.nonce]++ > 0) {
        ++row.duplicates;
        continue;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(a.at - it->second).count());
    }
  }
  const double expected = static_cast<double>(in_window) * static_cast<double>(n - 1);
  row.delivery_pct = expected > 0 ? 100.0 * static_cast<double>(ms.size()) / expected : 0;
  row.p50_ms = percentile(ms, 0.50);
  row.p99_ms = percentile(ms, 0.99);
  row.max_ms = ms.empty() ? std::nan("") : *std::max_element(ms.begin(), ms.end());
  row.sent_per_s = static_cast<double>(in_window) / secs(window);
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? std::nan("") : s / static_cast<double>(v.size());
  };
  auto most = [](const std::vector<double>& v) { return v.empty() ? std::nan("") : *std::max_element(v.begin(), v.end()); };
  double cpu_total = 0;
  for (double c : cores) cpu_total += c * secs(window);
  row.cpu_us_per_delivery = ms.empty() ? std::nan("") : 1e6 * cpu_total / static_cast<double>(ms.size());
  row.ctx_per_record = ms.empty() ? std::nan("") : switches_total / static_cast<double>(ms.size());
  row.cores_mean = mean(cores);
  row.cores_max = most(cores);
  row.wait_mean = mean(waits);
  row.rss_mean = mean(rss);
  row.rss_max = most(rss);
  // A node that ended by itself is a fault of the node: name it with its last lines.
  for (size_t i = 0; i < n; ++i) {
    if (auto status = nodes[i].proc->ended()) {
      ++row.nodes_ended;
      std::fprintf(stderr, "mesh_bench: node %zu ended during the run (%s %d); its last lines:\n%s", i,
                   WIFSIGNALED(*status) ? "signal" : "exit", WIFSIGNALED(*status) ? WTERMSIG(*status) : WEXITSTATUS(*status),
                   nodes[i].proc->tail(400).c_str());
    }
  }

  // Every node goes at once rather than one after another.
  for (auto& node : nodes)
    if (!node.proc->ended()) ::kill(node.proc->pid(), SIGTERM);
  nodes.clear();

  state.counters["delivery_pct"] = row.delivery_pct;
  state.counters["p50_ms"] = row.p50_ms;
  state.counters["p99_ms"] = row.p99_ms;
  state.counters["sent_per_s"] = row.sent_per_s;
  state.counters["cores_per_node"] = row.cores_mean;
  state.counters["cores_max"] = row.cores_max;
  state.counters["rss_mib"] = row.rss_mean;
  state.counters["rss_max_mib"] = row.rss_max;
  state.counters["registered_pct"] = row.registered_pct;
  state.counters["cpu_wait"] = row.wait_mean;
  state.counters["cpu_us_per_delivery"] = row.cpu_us_per_delivery;
  state.counters["floor_us"] = row.floor_us;
  state.counters["idle_ms_per_s"] = row.idle_ms_per_s;
  state.counters["ctx_per_record"] = row.ctx_per_record;
  state.counters["idle_ctx_per_s"] = row.idle_ctx_per_s;
  state.counters["nodes_ended"] = static_cast<double>(row.nodes_ended);
  if (row.refused + row.failed > 0)
    state.SetLabel(fmt::format("{} sends refused, {} failed", row.refused, row.failed));
  return std::nullopt;
}

void BM_Mesh(benchmark::State& state) {
  for (auto _ : state) {
    Row row;
    row.nodes = static_cast<size_t>(state.range(0));
    row.rate = static_cast<size_t>(state.range(1));
    try {
      if (auto err = run_mesh(state, row)) {
        state.SkipWithError(err->c_str());
        continue;
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      continue;
    }
    g_rows.push_back(row);
  }
}

void summary() {
  if (g_rows.empty()) return;
  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf("mesh: %5s %9s %8s %9s %8s %8s %8s %21s %10s %9s %9s %11s %19s %10s\n", "nodes", "rate/node", "sent/s",
              "delivery", "p50 ms", "p99 ms", "max ms", "CPU cores/node mean", "CPU wait", "CPU us/rx", "floor us",
              "idle ms/s", "RSS MiB/node mean", "registered");
  for (const auto& r : g_rows) {
    std::printf("mesh: %5zu %7zu/s %8.0f %8.2f%% %8.1f %8.1f %8.1f %10.3f (max %.3f) %9.0f%% %9.0f %9.0f %11.1f %9.1f (max %.1f) "
                "%9.0f%%\n",
                r.nodes, r.rate, r.sent_per_s, r.delivery_pct, r.p50_ms, r.p99_ms, r.max_ms, r.cores_mean, r.cores_max,
                100 * r.wait_mean, r.cpu_us_per_delivery, r.floor_us, r.idle_ms_per_s, r.rss_mean, r.rss_max,
                r.registered_pct);
  }
  for (const auto& r : g_rows) {
    // What a record costs beyond the nodes' fixed cost: the CPU of the
    // window less the quiet spell's rate, over the records delivered.
    const double received_per_node_s = r.sent_per_s * static_cast<double>(r.nodes - 1) / 100.0 * r.delivery_pct /
                                       static_cast<double>(r.nodes);
    const double marginal = received_per_node_s > 0
                                ? (1e6 * r.cores_mean - 1e3 * r.idle_ms_per_s) / received_per_node_s
                                : std::nan("");
    std::string goals;
    if (r.nodes <= 10) {
      goals = fmt::format("; CPU per record received {:.0f} us (goal <= 2 x {:.0f} us, two Ed25519 verifies in this run) {}",
                          r.cpu_us_per_delivery, r.floor_us, verdict(r.cpu_us_per_delivery <= 2 * r.floor_us));
    } else if (r.rate > 1) {
      // The load asked for, not what the publishers managed: a starved node
      // answers its sends late and its publisher falls behind.
      goals = fmt::format("; CPU per record received {:.0f} us (reported: the load asks for {} verified deliveries "
                          "a second of {} cores; the publishers managed {:.0f} sends a second of {})",
                          r.cpu_us_per_delivery, r.nodes * r.rate * (r.nodes - 1), std::thread::hardware_concurrency(),
                          r.sent_per_s, r.nodes * r.rate);
    } else {
      goals = fmt::format("; CPU per record received {:.0f} us", r.cpu_us_per_delivery);
    }
    std::printf("mesh: %zu nodes at %zu/s each: delivery %.2f%% (goal 100%%) %s, p99 dissemination %.0f ms "
                "(goal < 1000 ms) %s%s; idle %.1f ms/s per node, %.0f us per record above it; %.1f context switches "
                "per record, %.0f per node and second at idle; %zu sends refused, "
                "%zu failed, %zu duplicate records, %zu inbox streams lost, %zu nodes ended; every node knew %.0f%% "
                "of the others after %.0f s\n",
                r.nodes, r.rate, r.delivery_pct, verdict(r.delivery_pct >= 100.0), r.p99_ms, verdict(r.p99_ms < 1000),
                goals.c_str(), r.idle_ms_per_s, marginal, r.ctx_per_record, r.idle_ctx_per_s, r.refused, r.failed,
                r.duplicates, r.inbox_failures, r.nodes_ended, r.registered_pct, r.register_s);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  arm_watchdog("mesh_bench", 900s);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto rate = static_cast<int64_t>(std::max<size_t>(1, env_number("MESH_BENCH_RATE", 10)));
  const auto slow_rate = static_cast<int64_t>(std::max<size_t>(1, env_number("MESH_BENCH_SLOW_RATE", 1)));
  const auto large = static_cast<int64_t>(std::max<size_t>(2, env_number("MESH_BENCH_NODES", 100)));
  benchmark::RegisterBenchmark("BM_Mesh", BM_Mesh)
      ->ArgNames({"nodes", "rate"})
      ->Args({10, rate})
      ->Args({large, rate})
      ->Args({large, slow_rate})
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  kill_children();
  return 0;
}
