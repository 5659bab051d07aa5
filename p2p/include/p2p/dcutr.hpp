// DCUtR ("/libp2p/dcutr"): turning a relayed connection into a direct one.
//
// When a peer reaches us through a relay (we accepted the relayed
// connection), we start a round: CONNECT with our addresses, the peer's
// CONNECT back with its own, SYNC, and after half the measured round trip we
// dial the peer's addresses while it, on our SYNC, dials ours. A direct
// connection to the peer, ours or theirs, ends the upgrade; we try three
// rounds before giving up. When we made the relayed connection, we answer the
// peer's rounds and dial on each SYNC. Rounds are refused on direct
// connections, and a peer we already reach directly is left alone. Each
// upgrade we lead, and each round we answer, comes out as one DcutrEvent.
//
// The addresses offered are, in this order: those a confirmation source
// (AutoNAT) says we are reached at, those peers observe us at (a QUIC one
// as observed, a TCP one with our listening port), our global listen
// addresses, then our private ones (for a peer on our own network); never
// relayed, loopback or unspecified ones, at most 16. Of the peer's, loopback
// and unspecified ones are not dialled (they would reach into this host).
// QUIC dials leave from the listening socket, so the address peers observe
// is the NAT mapping both sides' dials meet at: the upgrade crosses two NATs
// that keep one mapping per socket (endpoint-independent mapping). TCP dials
// leave from ephemeral ports and cross only where one side can reach the
// other; a NAT that maps each destination to a new port defeats both, and
// the connection stays relayed.
//
//   auto dcutr = std::make_shared<p2p::Dcutr>(p2p::DcutrConfig{}, identify, sink);
//   swarm.add_handler(dcutr);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "p2p/error.hpp"
#include "p2p/identify.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/swarm.hpp"

namespace p2p {

inline constexpr std::string_view kDcutrProtocol = "/libp2p/dcutr";

struct DcutrConfig {
  // Bound on one round: the exchange, the dials, and the wait for a
  // direct connection.
  std::chrono::milliseconds round_timeout{20'000};
  // Rounds we start before the upgrade counts as failed.
  unsigned max_attempts = 3;
};

// One upgrade ended: the direct connection, or why there is none (kind
// "bad_message", "no_addresses", "timeout", "closed", or the stream's error).
struct DcutrEvent {
  PeerId remote;
  base::Result<ConnectionId> result;
};

class Dcutr : public ProtocolHandler, public std::enable_shared_from_this<Dcutr> {
 public:
  Dcutr(DcutrConfig config, std::shared_ptr<Identify> identify, EventSink<DcutrEvent> sink);
  ~Dcutr() override;

  std::vector<std::string> protocols() const override;
  void on_registered(Swarm& swarm) override;
  void on_connection_established(const ConnectionPtr& conn) override;
  void on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) override;
  void on_dial_failure(const std::optional<PeerId>& peer, const DialError& error) override;

  // The addresses we offer in a CONNECT.
  std::vector<Multiaddr> offered_addresses() const;
  // Addresses we are known to be reached at (AutoNAT's public address),
  // offered first.
  void set_confirmed_addresses(std::function<std::vector<Multiaddr>()> confirmed);
  void shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace p2p
