// Gossipsub: the gossipsub router attached to the swarm as the protocol
// handler of "/meshsub/1.1.0", "/meshsub/1.0.0" and "/floodsub/1.0.0".
//
// Per connected peer that speaks gossipsub we keep one long-lived outbound
// stream for our RPCs and read every inbound stream the peer opens; RPCs are
// protobuf frames behind an unsigned-varint length. The heartbeat runs every
// `heartbeat_interval` on the swarm's executor. Messages and subscription
// events come out through the sink given at construction.
//
//   auto gossip = std::make_shared<p2p::gossipsub::Gossipsub>(keypair, cfg, sink);
//   swarm.add_handler(gossip);                          // before listening or dialling
//   gossip->subscribe("/pellum/v1/broadcast");
//   auto id = gossip->publish("/pellum/v1/broadcast", bytes);
//
// Keep-alive: gossipsub streams do not by themselves hold a connection; a
// connection stays open while the peer shares a topic with us (subscribed
// to one we are subscribed to or publish on), while it is a direct peer,
// for a short grace period after it opens so that both sides can exchange
// their subscriptions, and while the peer keeps sending messages on our
// topics (one that publishes without subscribing): until
// `message_keep_alive` has passed since its last one.
//
// Threading: call it only from the swarm's executor.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "p2p/gossipsub.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/swarm.hpp"

namespace p2p::gossipsub {

// A peer we have an explicit peering agreement with, and where to reach it
// (the swarm's address book is consulted too).
struct DirectPeer {
  PeerId id;
  std::vector<Multiaddr> addresses;
};

struct GossipsubHandlerConfig {
  GossipsubConfig router;
  // Explicit peers (added to router.direct_peers): dialled shortly after the
  // handler is registered, redialled every `direct_connect_interval` while
  // not connected, and their connections are always kept open.
  std::vector<DirectPeer> direct_peers;
  std::chrono::milliseconds direct_connect_initial_delay{1'000};
  std::chrono::milliseconds direct_connect_interval{300'000};
  // How long a new connection is kept for the subscription exchange.
  std::chrono::milliseconds subscription_grace{10'000};
  // How long a connection is kept after the peer's last message on one of
  // our topics, whatever its subscriptions.
  std::chrono::milliseconds message_keep_alive{10'000};
  // Dial the peers a trusted PRUNE offered (peer exchange), at the addresses
  // of their signed peer records and those the address book knows.
  bool dial_exchanged_peers = true;
};

class Gossipsub : public ProtocolHandler {
 public:
  Gossipsub(Keypair keypair, GossipsubHandlerConfig config, EventSink<GossipsubEvent> sink);
  ~Gossipsub() override;

  std::vector<std::string> protocols() const override;
  void on_registered(Swarm& swarm) override;
  void on_connection_established(const ConnectionPtr& conn) override;
  void on_connection_closed(const ConnectionPtr& conn) override;
  void on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) override;
  bool inbound_streams_keep_alive() const override { return false; }
  bool keep_alive(const ConnectionPtr& conn) const override;

  // Returns whether the topic was newly joined.
  base::Result<bool> subscribe(const TopicId& topic);
  bool unsubscribe(const TopicId& topic);
  // The message id, or an error "InsufficientPeers", "Duplicate" or "MessageTooLarge".
  base::Result<MessageId> publish(const TopicId& topic, base::ByteView data);
  void set_application_score(const PeerId& peer, double score);
  // With router.validate_messages on: the verdict on a delivered message
  // (see GossipsubRouter::report_validation_result).
  void report_validation_result(const MessageId& id, const PeerId& propagation_source, ValidationResult result);

  // A peer's signed peer record (identify's signedPeerRecord), passed on in
  // peer exchange (see GossipsubRouter::add_peer_record).
  base::Status add_peer_record(base::ByteView envelope);

  const GossipsubRouter& router() const;
  // Stops the heartbeat and the peers' tasks; also done by the destructor.
  void shutdown();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace p2p::gossipsub
