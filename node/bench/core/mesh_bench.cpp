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
//   late_pct         arrivals later than 1 s, of all arrivals
//   conns_min        TCP connections to other nodes of the node with fewest,
//                    when the window begins
// The summary's evidence line adds: p99 of the sends of the window's first
// and last third (a p99 that grows through the window is a backlog), how
// many nodes missed records and the delivery to the worst, how long the
// drain after the window took, and the cores all nodes used beside their
// wait for one and the machine's load average. The drain waits until every
// record has reached every other node, or none has arrived for 3 s (60 s at
// most), so a record that comes late counts as late, not lost. A gossip
// line sums the nodes' heartbeat lines: mesh sizes, duplicate copies, the
// IHAVE/IWANT repair, broken promises, dropped frames, graylisting.
//
// How the mesh forms: node 0 starts alone; the others start in waves, each
// node given up to three nodes already up as its --bootstrap peers; the
// gossip mesh and the DHT take it from there. Publishing starts once every
// node has registered every other (or after a bound, which the figures then
// show), runs a few seconds unmeasured and then for the measured window.
//
// Every node runs with the node's own default worker threads. Environment: MESH_BENCH_SECONDS
// (the measured window, default 20), MESH_BENCH_QUIET_SECONDS (the idle spell,
// default 3), MESH_BENCH_RATE (sends a second of each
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

#include <sys/resource.h>

#include <atomic>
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
// Start-up lines, errors and gossipsub's one line a heartbeat only: the
// per-envelope lines of the node loop would cost more than the envelopes.
const std::string kLogFilter = "pellum_node=info,pellum_node::node=warn,libp2p=warn,libp2p::gossipsub=debug";

// MESH_BENCH_LOG replaces the filter, e.g. to see the node's refusals:
// "...,pellum_node::node=debug" (which also logs a line per record).
std::string log_filter() {
  const char* f = std::getenv("MESH_BENCH_LOG");
  return f && *f ? f : kLogFilter;
}

// The network namespace's UDP datagrams dropped for a full receive buffer
// so far (/proc/net/snmp): QUIC packets a node did not read in time.
double udp_receive_buffer_drops() {
  std::ifstream f("/proc/net/snmp");
  std::vector<std::string> names;
  for (std::string line; std::getline(f, line);) {
    if (!line.starts_with("Udp: ")) continue;
    std::istringstream in(line.substr(5));
    std::vector<std::string> fields;
    for (std::string x; in >> x;) fields.push_back(x);
    if (names.empty()) {
      names = fields;
      continue;
    }
    for (size_t i = 0; i < names.size() && i < fields.size(); ++i)
      if (names[i] == "RcvbufErrors") return std::stod(fields[i]);
  }
  return std::nan("");
}

// gossipsub's heartbeat line: its mesh, lowest score and running totals.
const std::regex kHeartbeatLine{
    R"(gossipsub: heartbeat: (\d+) peers, mesh.*?/pellum/v1/broadcast=(\d+).*lowest score (-?[0-9.]+); received (\d+), )"
    R"(duplicates (\d+), iwant ids asked (\d+), served (\d+), broken promises (\d+), frames dropped (\d+), )"
    R"(graylisted rpcs (\d+))"};

// What the gossip layers of all nodes carried, from their heartbeat lines.
struct GossipTotals {
  double peers = 0, mesh = 0, mesh_fewest = 1e9, lowest_score = 0;
  double received = 0, duplicates = 0, iwant_asked = 0, served = 0, broken = 0, dropped = 0, graylisted = 0;
  size_t nodes = 0;  // nodes that logged a heartbeat
};

constexpr auto kWarmUp = 3s;           // publishing before the measured window
constexpr auto kQuiet = 3s;            // the idle spell measured before publishing (default)
// After the window: until every record sent has reached every other node,
// or no record has arrived for kDrainQuiet, or kDrainBound has passed. A
// record that comes late is then counted late (in p99) rather than lost.
constexpr auto kDrainQuiet = 3s;
constexpr auto kDrainBound = 60s;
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

// What every publisher and inbox reader adds to while the load runs, for the
// drain to tell when the last record has arrived.
struct Tally {
  std::atomic<size_t> sent{0};     // sends the APIs answered with 200
  std::atomic<size_t> arrived{0};  // ADVERTISEs of the mesh read from any inbox
  std::atomic<int64_t> last_arrival{0};  // Clock ticks of the latest of them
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
                        .log_filter = log_filter(), .send_window = kSendWindow, .bootstrap = bootstrap,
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

// The TCP connections between nodes of the mesh that each node holds
// (dialled or accepted), from /proc/net/tcp of the benchmark's own network
// namespace and the socket inodes under /proc/<pid>/fd. QUIC connections
// share a node's one UDP socket and are not counted here.
std::vector<size_t> peer_connections(const std::vector<MeshNode>& nodes) {
  std::set<uint16_t> p2p_ports;
  for (const auto& m : nodes) p2p_ports.insert(m.p2p_port);
  // inode -> (local port, remote port) of every established connection.
  std::unordered_map<uint64_t, std::pair<uint16_t, uint16_t>> established;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      uint64_t inode = 0;
      if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      if (state != "01") continue;  // TCP_ESTABLISHED
      auto port_of = [](const std::string& a) {
        auto colon = a.rfind(':');
        return colon == std::string::npos ? uint16_t{0} : static_cast<uint16_t>(std::stoul(a.substr(colon + 1), nullptr, 16));
      };
      established.emplace(inode, std::pair{port_of(local), port_of(remote)});
    }
  }
  std::vector<size_t> out;
  for (const auto& m : nodes) {
    size_t count = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", m.proc->pid()), ec)) {
      std::error_code lec;
      auto target = std::filesystem::read_symlink(fd.path(), lec).string();
      if (lec || !target.starts_with("socket:[")) continue;
      auto it = established.find(std::stoull(target.substr(8)));
      if (it == established.end()) continue;
      auto [local, remote] = it->second;
      if (local == m.p2p_port || p2p_ports.contains(remote)) ++count;
    }
    out.push_back(count);
  }
  return out;
}

GossipTotals gossip_totals(std::vector<MeshNode>& nodes) {
  GossipTotals t;
  for (auto& m : nodes) {
    auto g = m.proc->last_match(kHeartbeatLine);
    if (!g) continue;
    auto num = [&](size_t i) { return std::stod((*g)[i]); };
    ++t.nodes;
    t.peers += num(1);
    t.mesh += num(2);
    t.mesh_fewest = std::min(t.mesh_fewest, num(2));
    t.lowest_score = std::min(t.lowest_score, num(3));
    t.received += num(4);
    t.duplicates += num(5);
    t.iwant_asked += num(6);
    t.served += num(7);
    t.broken += num(8);
    t.dropped += num(9);
    t.graylisted += num(10);
  }
  return t;
}

// ---------------------------------------------------------------- load

// Posts one ADVERTISE every `gap` from `first` until `end` on one keep-alive
// connection. A send answered later than its successor was due is followed at
// once by the next, without making up for the lost time.
asio::awaitable<void> publish(MeshNode& n, Tally& tally, Clock::time_point first, Clock::time_point end,
                              Clock::duration gap) {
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
      ++tally.sent;
    } else {
      ++n.failed_sends;
    }
    if (auto now = Clock::now(); next + gap < now) next = now - gap;
  }
}

// Reads a node's "/ws/inbox" until the I/O threads stop, noting each
// ADVERTISE of a node of the mesh with the time it arrived.
asio::awaitable<void> read_inbox(MeshNode& n, Tally& tally, const std::unordered_map<std::string, uint32_t>& index_of) {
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
      if (it != index_of.end() && nonce) {
        n.arrivals.push_back({it->second, *nonce, now});
        ++tally.arrived;
        tally.last_arrival = now.time_since_epoch().count();
      } else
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
  // Evidence beside the goals: where the records that missed went.
  double late_pct = std::nan("");        // arrivals later than 1 s, of all arrivals
  double p99_first_ms = std::nan(""), p99_last_ms = std::nan("");  // sends of the window's first and last third
  double worst_receiver_pct = std::nan("");  // delivery to the node that got the least
  size_t receivers_short = 0;            // nodes that missed at least one record
  double drain_s = std::nan("");         // waiting for the last arrivals after the window
  double conns_min = std::nan(""), conns_mean = std::nan("");  // TCP connections to other nodes, per node
  // The gossip layers from the heartbeat before the window to the last one
  // after it: the totals' growth, the mesh and scores at the end.
  GossipTotals gossip_before, gossip_after;
  double udp_drops = std::nan("");  // datagrams dropped for full receive buffers, window and drain
  double load_average = std::nan("");  // the machine's one-minute load average at the window's end
  size_t limit_lines = 0;           // the nodes' "limit reached" warnings (connections, streams, sockets)
  size_t rate_refusals = 0;         // the nodes' "Rate limit exceeded" lines (debug; MESH_BENCH_LOG): copies left to the next relay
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
  // four I/O threads for all of them. They read 100 nodes' inboxes on a
  // machine the nodes keep busy: two of them at the nodes' priority fell
  // seconds behind (up to 130 KiB, some 270 records, waiting in one socket),
  // and the times they took were their own delay as much as the mesh's. So
  // they ask for a higher priority (where the process may have it) and time
  // what the nodes do.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / row.rate));
  Tally tally;
  for (auto& node : nodes) asio::co_spawn(asio::make_strand(io), read_inbox(node, tally, index_of), asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&io] {
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
      io.run();
    });
  }
  std::this_thread::sleep_for(500ms);  // the inbox streams are open

  // The quiet spell: what the nodes cost with nothing to carry.
  {
    const auto quiet = std::chrono::seconds(env_number("MESH_BENCH_QUIET_SECONDS", static_cast<size_t>(kQuiet.count())));
    // For an outside profiler (perf, strace -p) to attach for the spell.
    std::fprintf(stderr, "mesh_bench: the quiet spell of %zu nodes begins (%lld s)\n", n,
                 static_cast<long long>(quiet.count()));
    std::vector<double> idle0, switches0;
    for (auto& node : nodes) {
      idle0.push_back(cpu_seconds(node.proc->pid()));
      switches0.push_back(context_switches(node.proc->pid()));
    }
    std::this_thread::sleep_for(quiet);
    double idle = 0, switches = 0;
    for (size_t i = 0; i < n; ++i) {
      idle += cpu_seconds(nodes[i].proc->pid()) - idle0[i];
      switches += context_switches(nodes[i].proc->pid()) - switches0[i];
    }
    row.idle_ms_per_s = 1e3 * idle / static_cast<double>(n) / secs(quiet);
    row.idle_ctx_per_s = switches / static_cast<double>(n) / secs(quiet);
  }

  auto t0 = Clock::now() + 100ms;
  auto window_start = t0 + kWarmUp, window_end = window_start + window;
  std::uniform_int_distribution<int64_t> phase(0, gap.count() - 1);
  for (auto& node : nodes) {
    asio::co_spawn(asio::make_strand(io), publish(node, tally, t0 + Clock::duration(phase(rng)), window_end, gap),
                   asio::detached);
  }
  std::this_thread::sleep_until(window_start);
  // For an outside profiler (perf stat -p) to attach for the window.
  std::fprintf(stderr, "mesh_bench: the measured window of %zu nodes begins (%lld s)\n", n,
               static_cast<long long>(window.count()));
  {
    auto conns = peer_connections(nodes);
    double sum = 0;
    for (size_t c : conns) sum += static_cast<double>(c);
    row.conns_mean = sum / static_cast<double>(n);
    row.conns_min = static_cast<double>(*std::min_element(conns.begin(), conns.end()));
  }
  row.gossip_before = gossip_totals(nodes);
  const double udp_drops0 = udp_receive_buffer_drops();
  std::vector<double> cpu0, wait0, switches0;
  for (auto& node : nodes) {
    cpu0.push_back(cpu_seconds(node.proc->pid()));
    wait0.push_back(run_queue_wait_seconds(node.proc->pid()));
    switches0.push_back(context_switches(node.proc->pid()));
  }
  // The floor, under the same load as the nodes.
  row.floor_us = two_verifies_us(200ms);
  std::this_thread::sleep_until(window_end);
  {
    std::ifstream f("/proc/loadavg");
    f >> row.load_average;
  }
  std::vector<double> cores, waits, rss;
  double switches_total = 0;
  for (size_t i = 0; i < n; ++i) {
    if (nodes[i].proc->ended()) continue;
    cores.push_back((cpu_seconds(nodes[i].proc->pid()) - cpu0[i]) / secs(window));
    switches_total += context_switches(nodes[i].proc->pid()) - switches0[i];
    waits.push_back((run_queue_wait_seconds(nodes[i].proc->pid()) - wait0[i]) / secs(window));
    rss.push_back(rss_mib(nodes[i].proc->pid()));
  }
  // Until every record has arrived everywhere, the arrivals stop, or the bound.
  {
    const auto drain_start = Clock::now();
    for (;;) {
      std::this_thread::sleep_for(100ms);
      auto now = Clock::now();
      if (tally.arrived >= tally.sent * (n - 1)) break;
      if (now - Clock::time_point(Clock::duration(tally.last_arrival.load())) > kDrainQuiet) break;
      if (now - drain_start > kDrainBound) break;
    }
    row.drain_s = secs(Clock::now() - drain_start);
  }
  row.gossip_after = gossip_totals(nodes);
  row.udp_drops = udp_receive_buffer_drops() - udp_drops0;
  for (auto& m : nodes) {
    row.rate_refusals += m.proc->count("Rate limit exceeded");
    row.limit_lines += m.proc->count("limit reached: ");
  }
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
  std::vector<double> ms, first_third, last_third;
  const auto third = (window_end - window_start) / 3;
  double worst = 100;
  for (size_t r = 0; r < n; ++r) {
    std::unordered_map<uint64_t, uint32_t> seen;  // (sender << 40 | nonce) -> count
    size_t got = 0;
    for (const auto& a : nodes[r].arrivals) {
      auto it = sent_at[a.sender].find(a.nonce);
      if (it == sent_at[a.sender].end()) continue;
      if (seen[(uint64_t{a.sender} << 40) | a.nonce]++ > 0) {
        ++row.duplicates;
        continue;
      }
      ++got;
      double d = std::chrono::duration<double, std::milli>(a.at - it->second).count();
      ms.push_back(d);
      if (it->second < window_start + third) first_third.push_back(d);
      if (it->second >= window_end - third) last_third.push_back(d);
    }
    // What this node should have had: every envelope of the window but its own.
    const size_t due = in_window - sent_at[r].size();
    if (got < due) {
      ++row.receivers_short;
      worst = std::min(worst, 100.0 * static_cast<double>(got) / static_cast<double>(due));
      // When the records this node missed were sent, and by how many
      // senders: a run of records of many senders sent within a moment is
      // lost at the receiver (its inbox or its loop), records scattered
      // over the window and few senders on the way from them.
      std::vector<double> missed_at;
      std::set<size_t> senders;
      for (size_t s = 0; s < n; ++s) {
        if (s == r) continue;
        for (const auto& [nonce, at] : sent_at[s]) {
          if (!seen.contains((uint64_t{static_cast<uint32_t>(s)} << 40) | nonce)) {
            missed_at.push_back(secs(at - window_start));
            senders.insert(s);
          }
        }
      }
      std::sort(missed_at.begin(), missed_at.end());
      std::string when;
      for (size_t i = 0; i < missed_at.size() && i < 12; ++i) when += fmt::format(" {:.2f}", missed_at[i]);
      std::fprintf(stderr, "mesh_bench: node %zu missed %zu records of %zu senders, sent at (s into the window)%s%s\n",
                   r, missed_at.size(), senders.size(), when.c_str(), missed_at.size() > 12 ? " ..." : "");
    }
  }
  row.worst_receiver_pct = worst;
  row.late_pct = ms.empty() ? std::nan("")
                            : 100.0 * static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double d) { return d > 1000; })) /
                                  static_cast<double>(ms.size());
  row.p99_first_ms = percentile(first_third, 0.99);
  row.p99_last_ms = percentile(last_third, 0.99);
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
  state.counters["late_pct"] = row.late_pct;
  state.counters["conns_min"] = row.conns_min;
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
    // Where the misses went: late or lost, everywhere or at a few nodes,
    // steady or growing through the window (a backlog), and how connected
    // the mesh was.
    std::printf("mesh: %zu nodes at %zu/s each, evidence: %.2f%% of arrivals later than 1 s; p99 of the window's "
                "first third %.0f ms, last third %.0f ms; %zu nodes missed records, the worst got %.2f%%; drained "
                "%.1f s; TCP connections to other nodes per node %.1f mean, %.0f fewest; the nodes used %.2f cores "
                "together, waiting %.0f%% of the time for one, at a load average of %.1f on %u cores\n",
                r.nodes, r.rate, r.late_pct, r.p99_first_ms, r.p99_last_ms, r.receivers_short, r.worst_receiver_pct,
                r.drain_s, r.conns_mean, r.conns_min, r.cores_mean * static_cast<double>(r.nodes), 100 * r.wait_mean,
                r.load_average, std::thread::hardware_concurrency());
    // What the gossip layers carried between their heartbeats around the
    // window: copies per message that was new, the IHAVE/IWANT repair
    // traffic, and whether scores fell far enough to drop peers.
    const GossipTotals &a = r.gossip_after, &b = r.gossip_before;
    const double fresh = a.received - b.received;
    std::printf("mesh: %zu nodes at %zu/s each, gossip (%zu nodes' heartbeats): %.1f peers and %.1f mesh peers per node "
                "(fewest %.0f); per new message %.2f duplicate copies, %.3f ids asked by IWANT, %.3f served; %.0f "
                "broken promises, %.0f frames dropped, %.0f RPCs of graylisted peers ignored; lowest score %.1f; "
                "%.0f UDP datagrams dropped for full receive buffers; %zu copies refused by a relay's rate window (debug lines, "
                "see MESH_BENCH_LOG); %zu \"limit reached\" warnings of the swarms over the run\n",
                r.nodes, r.rate, a.nodes, a.peers / std::max<double>(1, static_cast<double>(a.nodes)),
                a.mesh / std::max<double>(1, static_cast<double>(a.nodes)), a.mesh_fewest,
                (a.duplicates - b.duplicates) / fresh, (a.iwant_asked - b.iwant_asked) / fresh,
                (a.served - b.served) / fresh, a.broken - b.broken, a.dropped - b.dropped, a.graylisted - b.graylisted,
                a.lowest_score, r.udp_drops, r.rate_refusals, r.limit_lines);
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
