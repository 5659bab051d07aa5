// relay::Client: reaching and being reached through circuit relays (circuit
// relay v2), as a transport of the swarm.
//
// Listening on "/ip4/R/tcp/P/p2p/RELAY/p2p-circuit" connects to the relay,
// reserves a slot there (hop RESERVE) and keeps it: renewed before it
// expires, made again when the connection to the relay drops. While it
// holds, the swarm listens on the relayed addresses the relay reported,
// each followed by /p2p-circuit; peers that dial one reach us through the
// relay's stop stream ("/libp2p/circuit/relay/0.2.0/stop"). Dialling
// "/.../p2p/RELAY/p2p-circuit/p2p/ID" connects to the relay and asks it for
// a circuit to ID (hop CONNECT). Either way the relayed stream is upgraded
// like a TCP connection, with a Noise handshake and Yamux of its own, and
// the swarm sees an ordinary `MuxedConnection` (its addresses carry
// /p2p-circuit, so `ConnectedPoint::is_relayed()` tells it apart).
//
//   auto relay = p2p::relay::Client::create(keypair, {}, sink);
//   swarm.add_handler(*relay);
//   swarm.add_transport(*relay);
//   swarm.listen_on(*p2p::Multiaddr::parse("/ip4/10.0.0.1/tcp/4001/p2p/12D3KooW.../p2p-circuit"));
//
// Only relays we hold a reservation with may open stop streams to us; the
// relayed connections they bring are held to the swarm's inbound limits,
// and the upgrades in progress to `max_pending_inbound`.
//
// Threading: the swarm's executor, like every protocol handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "p2p/error.hpp"
#include "p2p/keys.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/relay/message.hpp"
#include "p2p/swarm.hpp"

namespace p2p::relay {

struct ClientConfig {
  // Bound on a hop or stop exchange and on connecting to a relay.
  std::chrono::milliseconds stream_timeout{10'000};
  // Bound on the Noise and Yamux upgrade of an inbound relayed connection.
  std::chrono::milliseconds upgrade_timeout{10'000};
  // Inbound relayed connections being upgraded or not yet taken by the
  // swarm, per listener; more are refused (CONNECTION_FAILED).
  size_t max_pending_inbound = 16;
  // After a failed reservation the next attempt waits this long, doubling
  // up to the maximum while failures go on.
  std::chrono::milliseconds retry_first{1'000};
  std::chrono::milliseconds retry_max{60'000};
};

struct RelayReservationAccepted {
  PeerId relay;
  bool renewal = false;
  std::optional<Limit> limit;
};
struct RelayReservationFailed {
  PeerId relay;
  // The relay's refusal, when it answered one.
  std::optional<Status> status;
  base::Error error;
};
struct OutboundCircuitEstablished {
  PeerId relay;
  std::optional<Limit> limit;
};
struct InboundCircuitEstablished {
  PeerId src;
  PeerId relay;
  std::optional<Limit> limit;
};
using ClientEvent = std::variant<RelayReservationAccepted, RelayReservationFailed, OutboundCircuitEstablished,
                                 InboundCircuitEstablished>;

// The parts of a circuit address: the relay's own address (ending in its
// /p2p/) and, when there is one, the peer behind the relay. Errors of kind
// "unsupported" for an address that is not "<relay>/p2p/RELAY/p2p-circuit[/p2p/ID]".
struct CircuitAddress {
  Multiaddr relay_addr;
  PeerId relay;
  std::optional<PeerId> dst;

  static base::Result<CircuitAddress> parse(const Multiaddr& addr);
};

class Client : public ProtocolHandler, public Transport, public std::enable_shared_from_this<Client> {
 public:
  // Fails only when the Noise configuration for relayed connections cannot be made.
  static base::Result<std::shared_ptr<Client>> create(const Keypair& keypair, ClientConfig config,
                                                      EventSink<ClientEvent> sink);
  ~Client() override;

  // ProtocolHandler
  std::vector<std::string> protocols() const override;
  void on_registered(Swarm& swarm) override;
  void on_connection_established(const ConnectionPtr& conn) override;
  void on_connection_closed(const ConnectionPtr& conn) override;
  void on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) override;
  // A connection to a relay we hold a reservation with stays open.
  bool keep_alive(const ConnectionPtr& conn) const override;
  void on_dial_failure(const std::optional<PeerId>& peer, const DialError& error) override;

  // Transport: addresses with /p2p-circuit.
  bool handles(const Multiaddr& addr) const override;
  asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> dial(const Multiaddr& addr,
                                                                       std::optional<PeerId> expected,
                                                                       std::chrono::milliseconds timeout) override;
  base::Result<std::shared_ptr<TransportListener>> listen(const Multiaddr& addr) override;

  // Stops every listener (the swarm's shutdown does it as well).
  void shutdown();

  struct State;
  explicit Client(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace p2p::relay
