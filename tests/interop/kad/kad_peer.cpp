// Our Kademlia node as a peer for the js-libp2p scripts (dht.mjs): a swarm
// with identify, ping and Kademlia in server mode, identify's listen
// addresses of DHT servers going into the routing table as the node does.
//
// Prints "LISTEN <addr>/p2p/<id>" once listening, then one line per answer;
// reads commands from stdin:
//   add <multiaddr/p2p/id>   add the address to the routing table    -> "ADDED <0|1>"
//   bootstrap                a bootstrap walk                        -> "BOOTSTRAPPED <table size>"
//   find <peer id>           FIND_NODE lookup                        -> "FOUND <id> <hops> <ms>" or "NOTFOUND <id> <error>"
//   put <key> <value>        PUT_VALUE at the closest peers          -> "PUT <stored>" or "PUTFAILED <error>"
//   get <key>                GET_VALUE                               -> "GOT <key> <value>" or "NOTFOUND <key> <error>"
//   provide <key>            ADD_PROVIDER at the closest peers       -> "PROVIDING <sent to>" or "PROVIDEFAILED <error>"
//   providers <key>          GET_PROVIDERS                           -> "PROVIDERS <key> <id>..." or "NOPROVIDERS <key> <error>"
//   table                    -> "TABLE <size>"
//   quit
// Ends by itself after `seconds` (the first argument, 120 by default). It
// listens at the second argument, "/ip4/127.0.0.1/tcp/0" by default; a QUIC
// address of another loopback host makes it dial from there (a QUIC dial
// leaves from the listener's socket).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sstream>

#include "../command_lines.hpp"
#include "../test_swarm.hpp"
#include "base/log.hpp"
#include "p2p/identify.hpp"
#include "p2p/kademlia.hpp"
#include "p2p/ping.hpp"
#include "p2p/swarm.hpp"

namespace asio = boost::asio;
using namespace p2p;

namespace {

using interop::say;

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }
base::Bytes bytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

asio::awaitable<void> run_command(std::shared_ptr<kad::Kademlia> dht, std::string line) {
  std::istringstream words(line);
  std::string cmd, arg, value;
  words >> cmd >> arg >> value;
  if (cmd == "bootstrap") {
    auto r = co_await dht->bootstrap();
    if (!r) say("BOOTSTRAPFAILED " + r.error().to_string());
    say(fmt::format("BOOTSTRAPPED {}", dht->num_peers()));
  } else if (cmd == "find") {
    auto id = PeerId::parse(arg);
    if (!id) co_return say("NOTFOUND " + arg + " bad peer id");
    auto r = co_await dht->find_node(*id);
    if (r && !r->closest.empty() && r->closest.front().id == *id)
      say(fmt::format("FOUND {} {} {}", arg, r->stats.hops,
                      std::chrono::duration_cast<std::chrono::milliseconds>(r->stats.duration).count()));
    else
      say(fmt::format("NOTFOUND {} {}", arg, r ? "not among the closest" : r.error().to_string()));
  } else if (cmd == "put") {
    // Named objects: g++ 12 mishandles temporaries inside a co_await expression.
    kad::Record record{bytes(arg), bytes(value)};
    auto r = co_await dht->put_value(std::move(record));
    if (r)
      say(fmt::format("PUT {}", r->stored));
    else
      say("PUTFAILED " + r.error().to_string());
  } else if (cmd == "provide") {
    auto key = bytes(arg);
    auto r = co_await dht->start_providing(std::move(key));
    if (r)
      say(fmt::format("PROVIDING {}", r->stored));
    else
      say("PROVIDEFAILED " + r.error().to_string());
  } else if (cmd == "providers") {
    auto key = bytes(arg);
    auto r = co_await dht->get_providers(std::move(key));
    if (!r) co_return say(fmt::format("NOPROVIDERS {} {}", arg, r.error().to_string()));
    std::string ids;
    for (const auto& p : r->providers) ids += " " + p.id.to_string();
    say("PROVIDERS " + arg + ids);
  } else if (cmd == "get") {
    auto key = bytes(arg);
    auto r = co_await dht->get_value(std::move(key));
    if (r)
      say(fmt::format("GOT {} {}", arg, text(r->record.value)));
    else
      say(fmt::format("NOTFOUND {} {}", arg, r.error().to_string()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::log::init_from_env();
  int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  asio::io_context io;
  SwarmConfig sc;
  // Every peer of the test network connects from 127.0.0.1.
  sc.limits.max_inbound_per_ip = 64;
  auto swarm = interop::make_test_swarm(io, sc);
  if (!swarm) return 1;
  kad::KademliaConfig kc;
  kc.bootstrap_interval = std::chrono::milliseconds(0);
  auto dht = std::make_shared<kad::Kademlia>(kc, [](kad::KademliaEvent) -> asio::awaitable<void> { co_return; });
  auto identify = std::make_shared<Identify>(IdentifyConfig{}, [dht](IdentifyEvent ev) -> asio::awaitable<void> {
    if (auto* e = std::get_if<IdentifyReceived>(&ev)) {
      const auto& protos = e->info.protocols;
      if (std::find(protos.begin(), protos.end(), kad::kProtocol) != protos.end())
        for (const auto& a : e->info.listen_addrs) dht->add_address(e->peer_id, a);
    }
    co_return;
  });
  auto ping = std::make_shared<Ping>(PingConfig{}, [](PingEvent) -> asio::awaitable<void> { co_return; });
  swarm->add_handler(dht);
  swarm->add_handler(identify);
  swarm->add_handler(ping);
  auto at = Multiaddr::parse(argc > 2 ? argv[2] : "/ip4/127.0.0.1/tcp/0");
  if (!at) {
    say("FAILED " + at.error().to_string());
    return 2;
  }
  auto listen = swarm->listen_on(*at);
  if (!listen) {
    say("FAILED " + listen.error().to_string());
    return 1;
  }
  while (swarm->listen_addresses().empty()) io.run_one();
  say(fmt::format("LISTEN {}/p2p/{}", swarm->listen_addresses().front(), swarm->local_peer_id()));

  bool quit = false;
  interop::read_command_lines(
      io,
      [&](const std::string& line) {
        if (line == "quit") return false;
        if (line == "table") {
          say(fmt::format("TABLE {}", dht->num_peers()));
        } else if (line.starts_with("add ")) {
          auto a = Multiaddr::parse(line.substr(4));
          auto peer = a ? a->peer_id() : std::nullopt;
          say(fmt::format("ADDED {}", peer && dht->add_address(*peer, *a) ? 1 : 0));
        } else {
          asio::co_spawn(io, run_command(dht, line), asio::detached);
        }
        return true;
      },
      quit);
  interop::run_until(io, quit, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  dht->shutdown();
  swarm->shutdown();
  return quit ? 0 : 2;
}
