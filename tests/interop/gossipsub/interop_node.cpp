// gossipsub_interop_node: one of our gossipsub nodes (swarm, identify,
// ping, gossipsub), driven by JSON lines on stdin and reporting JSON lines on
// stdout, for the tests against js-libp2p peers in mesh.mjs and the mesh
// benchmark in bench.mjs (js_node.mjs is its js twin).
//
//   in:  {"cmd":"dial","addr":"/ip4/127.0.0.1/tcp/4001/p2p/12D3..."}
//        {"cmd":"subscribe","topic":"t"}
//        {"cmd":"publish","topic":"t","data":"text"}
//        {"cmd":"mesh","topic":"t"}            -> {"event":"mesh","topic":"t","peers":[...]}
//        {"cmd":"quit"}
//   benchmark (see bench_payload below for the message layout):
//        {"cmd":"record","topic":"t","first":s,"count":n}
//                                              messages on t are timed, not printed; a new step
//                                              of sequence numbers s .. s+n-1 (n optional)
//        {"cmd":"report"}                      -> {"event":"report","received":n,"duplicates":d,
//                                                  "stale":o,"malformed":m,"lat_us":[...]}
//                                                 (counts since the last report)
//        {"cmd":"publish_run","topic":"t","first":s,"count":n,"rate":r,"size":b}
//                                              -> {"event":"publish_done","published":n,"errors":e,
//                                                  "error":"first error","elapsed_us":t}
//   out: {"event":"listening","addr":"...","peer":"..."}
//        {"event":"message","source":"...","author":"...","topic":"t","data":"text","id":"hex"}
//        {"event":"subscribed","peer":"...","topic":"t"}
//        {"event":"published","id":"hex"} or {"event":"publish_error","error":"InsufficientPeers"}
//        {"event":"connected","peer":"..."} / {"event":"disconnected","peer":"..."}
//
// Flags: --heartbeat-ms N (default 10000); --mesh-n N sets D, D_lo and D_hi
// (0 makes a gossip-only node that refuses every GRAFT, so messages reach it
// only through IHAVE/IWANT); --lifetime-s N (default 120): the process ends
// by itself after that long, whatever happens; --listen ADDR (default
// /ip4/127.0.0.1/tcp/0, a /udp/P/quic-v1 address for QUIC).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include <time.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "json_node.hpp"
#include "p2p/gossipsub_handler.hpp"
#include "p2p/identify.hpp"
#include "p2p/ping.hpp"
#include "p2p/swarm.hpp"

namespace {

using namespace p2p;
using namespace p2p::gossipsub;
using json = nlohmann::json;
using gossip_node::out;
namespace asio = boost::asio;

// The machine's monotonic clock in microseconds: the same clock in every
// process (js reads it with process.hrtime), so a receiver can subtract the
// publisher's stamp from its own reading.
int64_t mono_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

// Benchmark message: "pb <seq, 10 digits> <publish time in us, 16 digits> "
// padded with 'x' to the requested size. Text, so both node kinds parse it
// the same way.
constexpr size_t kBenchHeader = 3 + 10 + 1 + 16 + 1;

std::string bench_payload(uint64_t seq, int64_t at_us, size_t size) {
  char head[kBenchHeader + 1];
  std::snprintf(head, sizeof head, "pb %010llu %016lld ", static_cast<unsigned long long>(seq),
                static_cast<long long>(at_us));
  std::string s(head, kBenchHeader);
  if (size > s.size()) s.append(size - s.size(), 'x');
  return s;
}

struct BenchSample {
  uint64_t seq;
  int64_t at_us;
};

std::optional<BenchSample> parse_bench_payload(base::ByteView data) {
  if (data.size() < kBenchHeader || data[0] != 'p' || data[1] != 'b' || data[2] != ' ') return std::nullopt;
  auto digits = [&](size_t from, size_t n) -> std::optional<uint64_t> {
    uint64_t v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (data[i] < '0' || data[i] > '9') return std::nullopt;
      v = v * 10 + (data[i] - '0');
    }
    return v;
  };
  auto seq = digits(3, 10);
  auto at = digits(14, 16);
  if (!seq || !at) return std::nullopt;
  return BenchSample{*seq, static_cast<int64_t>(*at)};
}

// What one receiver saw of the benchmark messages of the current step: the
// seen set lives for the step (a late duplicate is still a duplicate), the
// counts and latencies since the last report.
struct BenchRecord {
  std::string topic;
  uint64_t first = 0;
  uint64_t count = UINT64_MAX;
  std::unordered_set<uint64_t> seen;
  std::vector<int64_t> latencies_us;
  uint64_t duplicates = 0;
  uint64_t stale = 0;  // from an earlier step
  uint64_t malformed = 0;

  void start(const json& cmd) {
    topic = cmd.at("topic").get<std::string>();
    first = cmd.value("first", uint64_t{0});
    count = cmd.value("count", UINT64_MAX);
    seen.clear();
    (void)report();
  }
  void add(base::ByteView data) {
    auto s = parse_bench_payload(data);
    if (!s) {
      ++malformed;
      return;
    }
    if (s->seq < first || s->seq - first >= count) {
      ++stale;
      return;
    }
    if (!seen.insert(s->seq).second) {
      ++duplicates;
      return;
    }
    latencies_us.push_back(mono_us() - s->at_us);
  }
  json report() {
    json j = {{"event", "report"},
              {"received", latencies_us.size()},
              {"duplicates", duplicates},
              {"stale", stale},
              {"malformed", malformed},
              {"lat_us", latencies_us}};
    latencies_us.clear();
    duplicates = stale = malformed = 0;
    return j;
  }
};

// Publishes `count` benchmark messages at `rate` per second on the node's own
// clock, so the driver's pipe and event loop stay out of the timing. Messages
// that fall due while we are busy go out at once (open loop: a publisher that
// falls behind shows as a lower achieved rate, never as a silently slower one).
struct PublishRun {
  std::string topic;
  uint64_t first = 0;
  uint64_t count = 0;
  double rate = 100;
  size_t size = 1024;

  // Throws json::exception on a missing or mistyped field.
  static PublishRun from(const json& cmd) {
    PublishRun r{cmd.at("topic").get<std::string>(), cmd.value("first", uint64_t{0}), cmd.value("count", uint64_t{0}),
                 cmd.value("rate", 100.0), cmd.value("size", size_t{1024})};
    if (!(r.rate > 0)) throw json::other_error::create(501, "rate must be positive", &cmd);
    return r;
  }
};

asio::awaitable<void> publish_run(Gossipsub& gossip, PublishRun run) {
  const auto& [topic, first, count, rate, size] = run;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  uint64_t published = 0, errors = 0;
  std::string first_error;
  auto start = std::chrono::steady_clock::now();
  for (uint64_t k = 0; k < count; ++k) {
    auto due = start + std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(k) * 1e6 / rate));
    if (due > std::chrono::steady_clock::now()) {
      timer.expires_at(due);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto data = bench_payload(first + k, mono_us(), size);
    if (auto r = gossip.publish(topic, base::as_bytes(data)); r) {
      ++published;
    } else {
      if (errors++ == 0) first_error = r.error().message();
    }
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  out({{"event", "publish_done"},
       {"published", published},
       {"errors", errors},
       {"error", first_error},
       {"elapsed_us", elapsed.count()}});
}

}  // namespace

int main(int argc, char** argv) {
  base::log::init_from_env();
  int heartbeat_ms = 10'000;
  int lifetime_s = 120;
  int mesh_n = -1;
  std::string listen = "/ip4/127.0.0.1/tcp/0";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--listen") listen = argv[i + 1];
    if (flag == "--heartbeat-ms") heartbeat_ms = std::stoi(argv[i + 1]);
    if (flag == "--lifetime-s") lifetime_s = std::stoi(argv[i + 1]);
    if (flag == "--mesh-n") mesh_n = std::stoi(argv[i + 1]);
  }

  asio::io_context io;
  Keypair kp = Keypair::generate();
  std::unique_ptr<Swarm> swarm;
  auto sw = Swarm::create(io.get_executor(), kp, SwarmConfig{}, [&](SwarmEvent e) -> asio::awaitable<void> {
    if (gossip_node::print_connection_event(e, *swarm)) co_return;
    if (auto* d = std::get_if<OutgoingConnectionError>(&e)) out({{"event", "dial_error"}, {"error", d->error.message}});
    co_return;
  });
  if (!sw) {
    std::fprintf(stderr, "Error: %s\n", sw.error().report().c_str());
    return 1;
  }
  swarm = std::move(*sw);

  GossipsubHandlerConfig cfg;
  cfg.router.heartbeat_interval = std::chrono::milliseconds(heartbeat_ms);
  if (mesh_n >= 0) {
    auto n = static_cast<size_t>(mesh_n);
    cfg.router.mesh_n = cfg.router.mesh_n_low = cfg.router.mesh_n_high = n;
    cfg.router.mesh_outbound_min = std::min<size_t>(cfg.router.mesh_outbound_min, n / 2);
    cfg.router.retain_scores = std::min(cfg.router.retain_scores, n);
  }
  BenchRecord record;
  auto gossip = std::make_shared<Gossipsub>(kp, cfg, [&record](GossipsubEvent e) -> asio::awaitable<void> {
    if (auto* m = std::get_if<MessageEvent>(&e)) {
      if (!record.topic.empty() && m->message.topic == record.topic) {
        record.add(m->message.data);
        co_return;
      }
      out({{"event", "message"},
           {"source", m->propagation_source.to_string()},
           {"author", m->message.source.to_string()},
           {"topic", m->message.topic},
           {"data", std::string(m->message.data.begin(), m->message.data.end())},
           {"id", base::to_hex(m->message_id)}});
    } else if (auto* s = std::get_if<SubscribedEvent>(&e)) {
      out({{"event", "subscribed"}, {"peer", s->peer.to_string()}, {"topic", s->topic}});
    }
    co_return;
  });
  auto identify = std::make_shared<Identify>(IdentifyConfig{}, [](IdentifyEvent) -> asio::awaitable<void> { co_return; });
  auto ping = std::make_shared<Ping>(PingConfig{}, [](PingEvent) -> asio::awaitable<void> { co_return; });
  swarm->add_handler(identify);
  swarm->add_handler(gossip);
  swarm->add_handler(ping);

  auto listen_addr = Multiaddr::parse(listen);
  if (!listen_addr) {
    std::fprintf(stderr, "Error: bad listen address %s\n", listen.c_str());
    return 64;
  }
  if (auto l = swarm->listen_on(*listen_addr); !l) {
    std::fprintf(stderr, "Error: %s\n", l.error().report().c_str());
    return 1;
  }

  gossip_node::run(io, *swarm, *gossip, std::chrono::seconds(lifetime_s), [&](json& cmd, const std::string&) {
    std::string c = cmd["cmd"];
    if (c == "dial") {
      gossip_node::dial(*swarm, cmd);
    } else if (c == "subscribe") {
      auto r = gossip->subscribe(cmd["topic"].get<std::string>());
      out({{"event", "subscribe"}, {"new", r && *r}});
    } else if (c == "publish") {
      std::string data = cmd["data"];
      auto r = gossip->publish(cmd["topic"].get<std::string>(), base::as_bytes(data));
      if (r) {
        out({{"event", "published"}, {"id", base::to_hex(*r)}});
      } else {
        out({{"event", "publish_error"}, {"error", r.error().message()}});
      }
    } else if (c == "mesh") {
      gossip_node::mesh(*gossip, cmd);
    } else if (c == "record") {
      record.start(cmd);
    } else if (c == "report") {
      out(record.report());
    } else if (c == "publish_run") {
      asio::co_spawn(io, publish_run(*gossip, PublishRun::from(cmd)), asio::detached);
    } else if (c == "quit") {
      return false;
    }
    return true;
  });
  return 0;
}
