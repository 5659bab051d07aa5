// Our node's hole punching as a peer for the js-libp2p script (dcutr.mjs): a
// swarm with identify, ping, the relay client transport and DCUtR, listening
// on every interface.
//
// Prints "LISTEN <addr>/p2p/<id>" once listening (the first non-loopback
// address), then:
//   RESERVED <relay>               a relay accepted our reservation
//   RESERVEFAILED <relay> <error>  or did not
//   DCUTR <peer> ok | DCUTR <peer> err <kind> <error>   an upgrade ended
// Reads commands from stdin: "listen <circuit addr>", "dial <addr>", "quit".
// Ends by itself after `seconds` (the first argument, 90 by default).
#include <boost/asio/io_context.hpp>

#include "../command_lines.hpp"
#include "../keep_alive.hpp"
#include "../test_swarm.hpp"
#include "base/log.hpp"
#include "p2p/dcutr.hpp"
#include "p2p/identify.hpp"
#include "p2p/ping.hpp"
#include "p2p/relay/client.hpp"
#include "p2p/swarm.hpp"

namespace asio = boost::asio;
using namespace p2p;

namespace {

using interop::say;

using interop::KeepAlive;

}  // namespace

int main(int argc, char** argv) {
  base::log::init_from_env();
  int seconds = argc > 1 ? std::atoi(argv[1]) : 90;
  asio::io_context io;
  auto keypair = Keypair::generate();
  auto swarm = interop::make_test_swarm(io, SwarmConfig{}, keypair);
  if (!swarm) return 1;
  auto identify = std::make_shared<Identify>(IdentifyConfig{}, [](IdentifyEvent) -> asio::awaitable<void> { co_return; });
  auto relay = relay::Client::create(keypair, {}, [](relay::ClientEvent ev) -> asio::awaitable<void> {
    if (auto* r = std::get_if<relay::RelayReservationAccepted>(&ev); r && !r->renewal) say(fmt::format("RESERVED {}", r->relay));
    if (auto* f = std::get_if<relay::RelayReservationFailed>(&ev)) say(fmt::format("RESERVEFAILED {} {}", f->relay, f->error.to_string()));
    co_return;
  });
  if (!relay) {
    say("FAILED " + relay.error().to_string());
    return 1;
  }
  auto dcutr = std::make_shared<Dcutr>(DcutrConfig{}, identify, [](DcutrEvent ev) -> asio::awaitable<void> {
    say(ev.result ? fmt::format("DCUTR {} ok", ev.remote)
                  : fmt::format("DCUTR {} err {} {}", ev.remote, base::kind_name(ev.result.error().kind()), ev.result.error().to_string()));
    co_return;
  });
  auto ping = std::make_shared<Ping>(PingConfig{}, [](PingEvent) -> asio::awaitable<void> { co_return; });
  swarm->add_handler(identify);
  swarm->add_handler(*relay);
  swarm->add_transport(*relay);
  swarm->add_handler(dcutr);
  swarm->add_handler(ping);
  swarm->add_handler(std::make_shared<KeepAlive>());
  if (auto l = swarm->listen_on(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0")); !l) {
    say("FAILED " + l.error().to_string());
    return 1;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::optional<Multiaddr> shown;
  while (!shown && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(10));
    for (const auto& a : swarm->listen_addresses())
      if (a.components().front().value().front() != 127) shown = a;
  }
  if (!shown) {
    say("FAILED no listen address");
    return 1;
  }
  say(fmt::format("LISTEN {}/p2p/{}", *shown, swarm->local_peer_id()));

  bool quit = false;
  interop::read_command_lines(
      io,
      [&](const std::string& line) {
        if (line == "quit") return false;
        if (line.starts_with("listen ")) {
          auto a = Multiaddr::parse(line.substr(7));
          if (!a || !swarm->listen_on(*a)) say("LISTENFAILED " + line.substr(7));
        } else if (line.starts_with("dial ")) {
          if (auto a = Multiaddr::parse(line.substr(5)); !a || !swarm->dial(DialOpts::address(*a)))
            say("DIALFAILED " + line.substr(5));
        }
        return true;
      },
      quit);
  interop::run_until(io, quit, end);
  dcutr->shutdown();
  (*relay)->shutdown();
  swarm->shutdown();
  return quit ? 0 : 2;
}
