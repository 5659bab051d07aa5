// Swarms of ours in one process on loopback TCP, each with a relay client
// transport, a request-response protocol, and (for relays) a hop server.
#pragma once

#include <boost/asio/io_context.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "p2p/relay/client.hpp"
#include "p2p/relay/server.hpp"
#include "p2p/request_response.hpp"
#include "p2p/swarm.hpp"
#include "swarm/swarm_fixture.hpp"

namespace p2p::testing {

using RelayTestEvent = std::variant<SwarmEvent, RequestResponseEvent, relay::ServerEvent, relay::ClientEvent>;

struct RelayNodeOptions {
  std::optional<relay::ServerConfig> server;  // a relay when set
  relay::ClientConfig client;
  SwarmConfig swarm;
  // Keeps every connection open, as the node's other protocols (identify,
  // gossipsub) do; with idle connections closed at once, a fresh connection
  // would otherwise be gone before its first stream arrives.
  bool keep_alive = true;
};

class RelayNode : public EventLog<RelayTestEvent> {
 public:
  RelayNode(asio::io_context& io, RelayNodeOptions opts = {}) {
    auto kp = Keypair::generate();
    auto sw = Swarm::create(io.get_executor(), kp, opts.swarm, sink<SwarmEvent>());
    if (!sw) throw std::runtime_error(sw.error().report());
    swarm = std::move(*sw);
    rr = std::make_shared<RequestResponse>(std::make_shared<FramedCodec>(1 << 20, 1 << 20),
                                           std::vector<std::string>{std::string(kTestProtocol)},
                                           RequestResponseConfig{}, sink<RequestResponseEvent>());
    swarm->add_handler(rr);
    if (opts.server) {
      server = std::make_shared<relay::Server>(*opts.server, sink<relay::ServerEvent>());
      swarm->add_handler(server);
    }
    auto c = relay::Client::create(kp, opts.client, sink<relay::ClientEvent>());
    if (!c) throw std::runtime_error(c.error().report());
    client = std::move(*c);
    swarm->add_handler(client);
    swarm->add_transport(client);
    keep = std::make_shared<KeepAlive>();
    keep->enabled = opts.keep_alive;
    swarm->add_handler(keep);
  }

  const PeerId& peer() const { return swarm->local_peer_id(); }

  Multiaddr listen(asio::io_context& io) {
    auto id = swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    if (!id) throw std::runtime_error(id.error().report());
    std::optional<Multiaddr> addr;
    run_until(io, [&] {
      if (auto e = take<NewListenAddr>()) addr = e->address;
      return addr.has_value();
    });
    if (!addr) throw std::runtime_error("no listen address");
    return addr->with(Component::p2p(peer()));
  }

  std::unique_ptr<Swarm> swarm;
  std::shared_ptr<RequestResponse> rr;
  std::shared_ptr<relay::Server> server;
  std::shared_ptr<relay::Client> client;
  std::shared_ptr<KeepAlive> keep;
};

// "<relay address>/p2p-circuit".
inline Multiaddr circuit_of(const Multiaddr& relay_addr) {
  return relay_addr.with(*Component::bare(Protocol::p2p_circuit));
}

}  // namespace p2p::testing
