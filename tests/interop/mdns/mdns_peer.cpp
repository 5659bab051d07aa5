// Our swarm with mDNS as a peer for the js-libp2p script (mdns.mjs): it
// listens on 127.0.0.1 and prints "LISTEN <addr>/p2p/<id>", then
// "DISCOVERED <peer> <addr>" for each pair mDNS finds. Reads "quit" from
// stdin; ends by itself after 60 s.
#include <boost/asio/io_context.hpp>

#include <iostream>

#include "../command_lines.hpp"
#include "base/log.hpp"
#include "p2p/identify.hpp"
#include "p2p/mdns.hpp"
#include "p2p/swarm.hpp"

namespace asio = boost::asio;
using namespace p2p;

int main() {
  base::log::init_from_env();
  asio::io_context io;
  auto sw = Swarm::create(io.get_executor(), Keypair::generate(), SwarmConfig{},
                          [](SwarmEvent) -> asio::awaitable<void> { co_return; });
  if (!sw) return 1;
  auto swarm = std::move(*sw);
  mdns::MdnsConfig mc;
  // js asks every few seconds; ours asks once at start and then rarely.
  auto m = mdns::Mdns::create(io.get_executor(), mc, [](mdns::MdnsEvent ev) -> asio::awaitable<void> {
    if (auto* d = std::get_if<mdns::Discovered>(&ev))
      for (const auto& [peer, addr] : d->peers) std::cout << fmt::format("DISCOVERED {} {}", peer, addr) << std::endl;
    co_return;
  });
  if (!m) {
    std::cout << "FAILED " << m.error().to_string() << std::endl;
    return 1;
  }
  swarm->add_handler(*m);
  swarm->add_handler(std::make_shared<Identify>(IdentifyConfig{}, [](IdentifyEvent) -> asio::awaitable<void> { co_return; }));
  if (!swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) return 1;
  while (swarm->listen_addresses().empty()) io.run_one();
  std::cout << fmt::format("LISTEN {}/p2p/{}", swarm->listen_addresses().front(), swarm->local_peer_id()) << std::endl;

  bool quit = false;
  interop::read_command_lines(io, [](const std::string& line) { return !line.starts_with("quit"); }, quit);
  interop::run_until(io, quit, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  (*m)->shutdown();
  swarm->shutdown();
  return quit ? 0 : 2;
}
