// Our AutoNAT as a peer for the js-libp2p script (autonat.mjs): a swarm with
// identify, ping and AutoNAT with the node's settings (only global addresses),
// listening on every interface.
//
// Prints "LISTEN <global addr>/p2p/<id>" once listening, then one line per
// AutoNAT event:
//   STATUS <old> <new>                    our status changed
//   PROBE ok <addr> | PROBE err <kind>    a probe of ours ended
//   SERVED <peer> ok <addr> | SERVED <peer> err <kind>   we answered a peer's DIAL
//   IDENTIFIED <peer>                     identify from a peer came in
// Reads commands from stdin: "dial <multiaddr>", "probe", "quit".
// Ends by itself after `seconds` (the first argument, 120 by default).
#include <boost/asio/io_context.hpp>

#include "../command_lines.hpp"
#include "../keep_alive.hpp"
#include "../test_swarm.hpp"
#include "base/log.hpp"
#include "p2p/address_scope.hpp"
#include "p2p/autonat.hpp"
#include "p2p/identify.hpp"
#include "p2p/ping.hpp"
#include "p2p/swarm.hpp"

namespace asio = boost::asio;
using namespace p2p;

namespace {

using interop::say;

using interop::KeepAlive;

}  // namespace

int main(int argc, char** argv) {
  base::log::init_from_env();
  int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  asio::io_context io;
  auto swarm = interop::make_test_swarm(io, SwarmConfig{});
  if (!swarm) return 1;
  auto identify = std::make_shared<Identify>(IdentifyConfig{}, [](IdentifyEvent ev) -> asio::awaitable<void> {
    if (auto* e = std::get_if<IdentifyReceived>(&ev)) say(fmt::format("IDENTIFIED {}", e->peer_id));
    co_return;
  });
  AutonatConfig config;  // the node's settings; probes run on command
  config.boot_delay = std::chrono::hours(1);
  auto autonat = std::make_shared<Autonat>(config, identify, [](AutonatEvent ev) -> asio::awaitable<void> {
    if (auto* s = std::get_if<AutonatStatusChanged>(&ev)) {
      say(fmt::format("STATUS {} {}", s->old_status, s->new_status));
    } else if (auto* p = std::get_if<AutonatOutboundProbe>(&ev)) {
      say(p->result ? fmt::format("PROBE ok {}", *p->result) : fmt::format("PROBE err {} {}", base::kind_name(p->result.error().kind()), p->result.error().to_string()));
    } else if (auto* i = std::get_if<AutonatInboundProbe>(&ev)) {
      say(i->result ? fmt::format("SERVED {} ok {}", i->client, *i->result)
                    : fmt::format("SERVED {} err {} {}", i->client, base::kind_name(i->result.error().kind()), i->result.error().to_string()));
    }
    co_return;
  });
  auto ping = std::make_shared<Ping>(PingConfig{}, [](PingEvent) -> asio::awaitable<void> { co_return; });
  swarm->add_handler(identify);
  swarm->add_handler(ping);
  swarm->add_handler(autonat);
  swarm->add_handler(std::make_shared<KeepAlive>());
  auto listen = swarm->listen_on(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
  if (!listen) {
    say("FAILED " + listen.error().to_string());
    return 1;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::optional<Multiaddr> global;
  while (!global && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(10));
    for (const auto& a : swarm->listen_addresses())
      if (is_global(a)) global = a;
  }
  if (!global) {
    say("FAILED no global listen address");
    return 1;
  }
  say(fmt::format("LISTEN {}/p2p/{}", *global, swarm->local_peer_id()));

  bool quit = false;
  interop::read_command_lines(
      io,
      [&](const std::string& line) {
        if (line == "quit") return false;
        if (line == "probe") {
          autonat->probe_now();
        } else if (line.starts_with("dial ")) {
          if (auto a = Multiaddr::parse(line.substr(5)); !a || !swarm->dial(DialOpts::address(*a)))
            say("DIALFAILED " + line.substr(5));
        }
        return true;
      },
      quit);
  interop::run_until(io, quit, end);
  autonat->shutdown();
  swarm->shutdown();
  return quit ? 0 : 2;
}
