// gossipsub_interop_node: one of our gossipsub nodes (swarm, identify,
// ping, gossipsub), driven by JSON lines on stdin and reporting JSON lines on
// stdout, for the tests against js-libp2p peers in mesh.mjs.
//
//   in:  {"cmd":"dial","addr":"/ip4/127.0.0.1/tcp/4001/p2p/12D3..."}
//        {"cmd":"subscribe","topic":"t"}
//        {"cmd":"publish","topic":"t","data":"text"}
//        {"cmd":"mesh","topic":"t"}            -> {"event":"mesh","topic":"t","peers":[...]}
//        {"cmd":"quit"}
//   out: {"event":"listening","addr":"...","peer":"..."}
//        {"event":"message","source":"...","author":"...","topic":"t","data":"text","id":"hex"}
//        {"event":"subscribed","peer":"...","topic":"t"}
//        {"event":"published","id":"hex"} or {"event":"publish_error","error":"InsufficientPeers"}
//        {"event":"connected","peer":"..."} / {"event":"disconnected","peer":"..."}
//
// Flags: --heartbeat-ms N (default 10000); --mesh-n N sets D, D_lo and D_hi
// (0 makes a gossip-only node that refuses every GRAFT, so messages reach it
// only through IHAVE/IWANT); --lifetime-s N (default 120): the process ends
// by itself after that long, whatever happens.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/log.hpp"
#include "p2p/gossipsub_handler.hpp"
#include "p2p/identify.hpp"
#include "p2p/ping.hpp"
#include "p2p/swarm.hpp"

namespace {

using namespace p2p;
using namespace p2p::gossipsub;
using json = nlohmann::json;
namespace asio = boost::asio;

void out(const json& j) {
  std::string line = j.dump();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  base::log::init_from_env();
  int heartbeat_ms = 10'000;
  int lifetime_s = 120;
  int mesh_n = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--heartbeat-ms") heartbeat_ms = std::stoi(argv[i + 1]);
    if (flag == "--lifetime-s") lifetime_s = std::stoi(argv[i + 1]);
    if (flag == "--mesh-n") mesh_n = std::stoi(argv[i + 1]);
  }

  asio::io_context io;
  Keypair kp = Keypair::generate();
  std::unique_ptr<Swarm> swarm;
  auto sw = Swarm::create(io.get_executor(), kp, SwarmConfig{}, [&](SwarmEvent e) -> asio::awaitable<void> {
    if (auto* l = std::get_if<NewListenAddr>(&e)) {
      out({{"event", "listening"},
           {"addr", l->address.with(Component::p2p(swarm->local_peer_id())).to_string()},
           {"peer", swarm->local_peer_id().to_string()}});
    } else if (auto* c = std::get_if<ConnectionEstablished>(&e)) {
      out({{"event", "connected"}, {"peer", c->peer_id.to_string()}});
    } else if (auto* c = std::get_if<ConnectionClosed>(&e)) {
      if (c->num_established == 0) out({{"event", "disconnected"}, {"peer", c->peer_id.to_string()}});
    } else if (auto* d = std::get_if<OutgoingConnectionError>(&e)) {
      out({{"event", "dial_error"}, {"error", d->error.message}});
    }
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
  auto gossip = std::make_shared<Gossipsub>(kp, cfg, [](GossipsubEvent e) -> asio::awaitable<void> {
    if (auto* m = std::get_if<MessageEvent>(&e)) {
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

  if (auto l = swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")); !l) {
    std::fprintf(stderr, "Error: %s\n", l.error().report().c_str());
    return 1;
  }

  asio::steady_timer lifetime(io, std::chrono::seconds(lifetime_s));
  lifetime.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    std::fprintf(stderr, "lifetime over\n");
    gossip->shutdown();
    swarm->shutdown();
    io.stop();
  });

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::posix::stream_descriptor in(io, ::dup(0));
        asio::streambuf buf(1 << 20);
        for (;;) {
          auto [ec, n] = co_await asio::async_read_until(in, buf, '\n', asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<ptrdiff_t>(n));
          buf.consume(n);
          json cmd = json::parse(line, nullptr, false);
          if (cmd.is_discarded() || !cmd.contains("cmd")) {
            out({{"event", "bad_command"}, {"line", line}});
            continue;
          }
          std::string c = cmd["cmd"];
          if (c == "dial") {
            auto addr = Multiaddr::parse(cmd["addr"].get<std::string>());
            if (!addr) {
              out({{"event", "dial_error"}, {"error", addr.error().to_string()}});
              continue;
            }
            if (auto d = swarm->dial(DialOpts::address(*addr)); !d) out({{"event", "dial_error"}, {"error", d.error().message}});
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
            json peers = json::array();
            for (const auto& p : gossip->router().mesh_peers(cmd["topic"].get<std::string>())) peers.push_back(p.to_string());
            out({{"event", "mesh"}, {"topic", cmd["topic"]}, {"peers", peers}});
          } else if (c == "quit") {
            break;
          }
        }
        gossip->shutdown();
        swarm->shutdown();
        io.stop();
      },
      asio::detached);

  io.run();
  return 0;
}
