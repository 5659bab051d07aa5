// relay::Server: the circuit relay v2 hop protocol
// ("/libp2p/circuit/relay/0.2.0/hop") served to other peers.
//
// A peer behind a NAT reserves a slot here (RESERVE) and keeps its
// connection to us; other peers then reach it through us (CONNECT): we open
// a stop stream to the reserved peer and, once it accepts, carry bytes
// between the two streams until the circuit's time or data limit ends it.
// Each reservation comes with a voucher signed with our key.
//
//   auto relay = std::make_shared<p2p::relay::Server>(p2p::relay::ServerConfig{}, sink);
//   swarm.add_handler(relay);
//
// Everything a peer can make us hold is bounded by `ServerConfig`:
// reservations and circuits in total and per peer, how long each lives, the
// bytes a circuit carries each way, and how often one peer or one IP
// address may ask. A relay that serves nobody (`ServerConfig::refusing()`)
// still speaks the protocol and refuses every request. Requests over a
// connection that is itself relayed are refused (PERMISSION_DENIED), so
// circuits do not chain.
//
// Threading: the swarm's executor, like every protocol handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "p2p/error.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/relay/message.hpp"
#include "p2p/swarm.hpp"

namespace p2p::relay {

// At most `limit` requests per `interval`.
struct RateLimit {
  uint32_t limit = 0;
  std::chrono::seconds interval{0};
};

struct ServerConfig {
  size_t max_reservations = 128;
  // Reservations of one peer (one per connection it holds to us).
  size_t max_reservations_per_peer = 4;
  std::chrono::seconds reservation_duration{3600};
  size_t max_circuits = 16;
  // Circuits one peer is an end of (as source or destination).
  size_t max_circuits_per_peer = 4;
  std::chrono::seconds max_circuit_duration{120};
  // Bytes a circuit carries in each direction.
  uint64_t max_circuit_bytes = 131072;
  // Both for reservations and for the sources of circuits, each counted on
  // its own.
  RateLimit per_peer{30, std::chrono::seconds(120)};
  RateLimit per_ip{60, std::chrono::seconds(60)};
  // Bound on reading a request, and on the destination answering a stop
  // stream.
  std::chrono::milliseconds stream_timeout{10'000};

  // The relay switched off: same limits, but no reservation and no circuit at all.
  static ServerConfig refusing();
};

struct ReservationAccepted {
  PeerId peer;
  bool renewed = false;
};
struct ReservationDenied {
  PeerId peer;
  Status status;
};
struct ReservationExpired {
  PeerId peer;
};
struct CircuitOpened {
  PeerId src;
  PeerId dst;
};
struct CircuitDenied {
  PeerId src;
  std::optional<PeerId> dst;
  Status status;
};
struct CircuitClosed {
  PeerId src;
  PeerId dst;
  // Empty when both ends finished; otherwise why it was cut (kinds
  // "data_limit", "duration_limit", or the stream's error).
  std::optional<base::Error> error;
};
using ServerEvent = std::variant<ReservationAccepted, ReservationDenied, ReservationExpired, CircuitOpened,
                                 CircuitDenied, CircuitClosed>;

class Server : public ProtocolHandler, public std::enable_shared_from_this<Server> {
 public:
  Server(ServerConfig config, EventSink<ServerEvent> sink);
  ~Server() override;

  std::vector<std::string> protocols() const override;
  void on_registered(Swarm& swarm) override;
  void on_connection_closed(const ConnectionPtr& conn) override;
  void on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) override;
  // A connection holding a reservation stays open until it expires.
  bool keep_alive(const ConnectionPtr& conn) const override;

  const ServerConfig& config() const;
  size_t reservations() const;
  size_t circuits() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace p2p::relay
