// The node's swarm: TCP with Noise and Yamux and QUIC beside it, and the behaviours the mesh
// speaks on it, composed in a fixed order (gossipsub, Kademlia, mDNS,
// identify, the bilateral request-response protocol, relay server, relay
// client, DCUtR, AutoNAT, ping; those not built yet leave their slot empty).
//
// `PellumSwarm` is what the node loop drives: publish and subscribe, bilateral
// requests and their answers, dials, the connected-peer count, and one queue
// of events (swarm events and behaviour events in arrival order).
//
//   auto swarm = network::build_swarm(strand, keypair, listen, bootstrap, {.relay_server = true});
//   swarm->publish("/pellum/v1/broadcast", bytes);
//   while (auto ev = swarm->try_next_event()) ...
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/autonat.hpp"
#include "p2p/connection_limits.hpp"
#include "p2p/dcutr.hpp"
#include "p2p/gossipsub.hpp"
#include "p2p/identify.hpp"
#include "p2p/kademlia.hpp"
#include "p2p/mdns.hpp"
#include "p2p/keys.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/ping.hpp"
#include "p2p/relay/client.hpp"
#include "p2p/relay/server.hpp"
#include "p2p/request_response.hpp"
#include "p2p/swarm.hpp"

namespace network {

inline constexpr std::string_view kBroadcastTopic = "/pellum/v1/broadcast";
inline constexpr std::string_view kNotaryTopic = "/pellum/v1/notary";
inline constexpr std::string_view kReputationTopic = "/pellum/v1/reputation";
inline constexpr std::string_view kNamedTopicPrefix = "/pellum/v1/t/";
inline constexpr std::string_view kBilateralProtocol = "/pellum/bilateral/1.0.0";

// One alternative per child behaviour, in composition order.
struct GossipsubBehaviourEvent {
  p2p::gossipsub::GossipsubEvent event;
};
struct KademliaBehaviourEvent {
  p2p::kad::KademliaEvent event;
};
struct MdnsBehaviourEvent {
  p2p::mdns::MdnsEvent event;
};
struct IdentifyBehaviourEvent {
  p2p::IdentifyEvent event;
};
struct RequestResponseBehaviourEvent {
  p2p::RequestResponseEvent event;
};
struct RelayBehaviourEvent {
  p2p::relay::ServerEvent event;
};
struct RelayClientBehaviourEvent {
  p2p::relay::ClientEvent event;
};
struct DcutrBehaviourEvent {
  p2p::DcutrEvent event;
};
struct AutonatBehaviourEvent {
  p2p::AutonatEvent event;
};
struct PingBehaviourEvent {
  p2p::PingEvent event;
};
using PellumBehaviourEvent =
    std::variant<GossipsubBehaviourEvent, KademliaBehaviourEvent, MdnsBehaviourEvent, IdentifyBehaviourEvent,
                 RequestResponseBehaviourEvent, RelayBehaviourEvent, RelayClientBehaviourEvent,
                 DcutrBehaviourEvent, AutonatBehaviourEvent, PingBehaviourEvent>;

// The relay server's limits: those of `p2p::relay::ServerConfig` with the
// switch on; with it off the hop protocol is still spoken, and every
// reservation and circuit refused.
p2p::relay::ServerConfig relay_server_config(bool relay_server);

using MeshEvent = std::variant<p2p::SwarmEvent, PellumBehaviourEvent>;

// The QUIC address beside a TCP listen address: each tcp component becomes
// udp with the same port followed by quic-v1, the rest stays as it is
// ("/ip4/0.0.0.0/tcp/9000" gives "/ip4/0.0.0.0/udp/9000/quic-v1"); nothing
// when there is no tcp component.
std::optional<p2p::Multiaddr> quic_listen_address(const p2p::Multiaddr& listen);

class PellumSwarm {
 public:
  virtual ~PellumSwarm() = default;

  virtual const p2p::PeerId& local_peer_id() const = 0;

  // Whether the topic was newly joined.
  virtual base::Result<bool> subscribe(const std::string& topic) = 0;
  // Refusals carry a `p2p::gossipsub::PublishError` kind; the message is
  // the refusal's name ("InsufficientPeers", "Duplicate", "MessageTooLarge").
  virtual base::Status publish(const std::string& topic, base::ByteView data) = 0;

  // Gossip messages are held back until the node has judged them
  // (gossipsub v1.1 extended validation): accept forwards and gossips the
  // message, reject drops it and counts it against the peers that relayed
  // it (P4), ignore drops it without penalty.
  virtual void report_validation_result(const p2p::gossipsub::MessageId& id, const p2p::PeerId& propagation_source,
                                        p2p::gossipsub::ValidationResult result) {
    (void)id;
    (void)propagation_source;
    (void)result;
  }

  // Queues a bilateral request; the outcome comes later as an event.
  virtual void send_request(const p2p::PeerId& peer, base::Bytes request) = 0;
  // False when the requester is gone.
  virtual bool send_response(p2p::ResponseChannel channel, base::Bytes response) = 0;

  virtual std::expected<void, p2p::DialError> dial(p2p::DialOpts opts) = 0;
  virtual size_t num_connected_peers() const = 0;
  // Kademlia's add-address: the peer's address in the routing table, where
  // dials by peer id find it.
  virtual void add_address(const p2p::PeerId& peer, const p2p::Multiaddr& addr) = 0;
  virtual base::Status listen_on(const p2p::Multiaddr& addr) = 0;

  // The next event, without waiting.
  virtual std::optional<MeshEvent> try_next_event() = 0;
  // Called (on the swarm's executor) whenever an event was queued.
  virtual void set_event_listener(std::function<void()> listener) = 0;
};

// What the node's configuration decides of its swarm.
struct SwarmOptions {
  // Switches the relay server on (see relay_server_config).
  bool relay_server = false;
  // Inbound connections from one IP address; the swarm's other limits keep
  // their defaults.
  size_t max_inbound_per_ip = p2p::ConnectionLimits{}.max_inbound_per_ip;
  // The gossipsub heartbeat (tests shorten it).
  std::chrono::milliseconds gossip_heartbeat = std::chrono::seconds(10);
};

// Builds the swarm on `ex` (which must run one handler at a time: a strand or
// a single-threaded io_context), subscribes the three fixed topics in order,
// adds each bootstrap address that names a peer to the Kademlia routing
// table, and listens on `listen`. The relay client is always there, so that
// `listen_on` takes "/.../p2p/RELAY/p2p-circuit" and dials reach peers
// through relays.
// A failed subscription or TCP listen is returned as the error, and so is an
// mDNS socket that cannot be opened ("failed to build behaviour: ...").
base::Result<std::unique_ptr<PellumSwarm>> build_swarm(boost::asio::any_io_executor ex, p2p::Keypair keypair,
                                                       const p2p::Multiaddr& listen,
                                                       const std::vector<p2p::Multiaddr>& bootstrap,
                                                       const SwarmOptions& options = {});

}  // namespace network
