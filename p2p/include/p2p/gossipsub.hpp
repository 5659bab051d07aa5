// GossipsubRouter: the gossipsub v1.1 router ("/meshsub/1.1.0", "/meshsub/1.0.0",
// and floodsub "/floodsub/1.0.0" for peers that speak nothing else), free of
// sockets and timers.
//
// The router keeps the mesh, fanout, message cache, duplicate cache, backoffs
// and peer scores. Whoever drives it (GossipsubService on the swarm, or a
// test) tells it about peers, hands it every RPC frame a peer sent, calls
// heartbeat() every `heartbeat_interval`, and takes out what it produced: the
// encoded RPC frames queued per peer (bounded; a slow peer loses frames, it
// never grows memory) and the events for the application.
//
//   GossipsubRouter router(keypair, GossipsubConfig{});
//   router.subscribe("/pellum/v1/broadcast");
//   auto id = router.publish("/pellum/v1/broadcast", bytes);  // or "InsufficientPeers"
//
// Messages are signed with the node's key and validated strictly (StrictSign);
// the message id is the author's peer id bytes followed by the 8 sequence
// number bytes. Other implementations name the same message otherwise by
// default (js-libp2p by the author's key protobuf and the sequence number,
// rust-libp2p by the author's peer id text and the number in decimal): the
// router reads their ids in IHAVE and IWANT as the messages they name, and
// gossips to each peer in the form its own ids were seen in (ours until
// then). Topics are plain text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/keys.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"

namespace p2p::gossipsub {

inline constexpr std::string_view kProtocolV11 = "/meshsub/1.1.0";
inline constexpr std::string_view kProtocolV10 = "/meshsub/1.0.0";
// Peers that only speak floodsub get every message of the topics they
// subscribe to, and no mesh or control messages.
inline constexpr std::string_view kProtocolFloodsub = "/floodsub/1.0.0";

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using MessageId = base::Bytes;
using TopicId = std::string;
// What one subscription is charged beyond its name against
// max_topic_bytes_per_peer: the set and table entries that hold it.
inline constexpr size_t kTopicEntryOverhead = 64;

// Why a publish was refused. The error's message is the refusal's name
// ("InsufficientPeers"), which is also the kind's short name.
enum class PublishError {
  InsufficientPeers = 1,  // no peer of the topic to send it to
  Duplicate,              // this very message was published or seen already
  MessageTooLarge,        // the message exceeds max_transmit_size
};
std::string_view name_of(PublishError kind);
std::error_code make_error_code(PublishError kind);

// Per-topic score parameters (gossipsub v1.1 P1 to P4). Weights of 0 switch a
// component off.
struct TopicScoreParams {
  double topic_weight = 1.0;
  // P1: time in mesh.
  double time_in_mesh_weight = 0.0;
  Duration time_in_mesh_quantum = std::chrono::seconds(1);
  double time_in_mesh_cap = 3600.0;
  // P2: first message deliveries.
  double first_message_deliveries_weight = 0.0;
  double first_message_deliveries_decay = 0.5;
  double first_message_deliveries_cap = 2000.0;
  // P3: mesh message delivery rate, and P3b: its sticky failure penalty.
  double mesh_message_deliveries_weight = 0.0;
  double mesh_message_deliveries_decay = 0.5;
  double mesh_message_deliveries_cap = 100.0;
  double mesh_message_deliveries_threshold = 20.0;
  Duration mesh_message_deliveries_window = std::chrono::milliseconds(10);
  Duration mesh_message_deliveries_activation = std::chrono::seconds(60);
  double mesh_failure_penalty_weight = 0.0;
  double mesh_failure_penalty_decay = 0.5;
  // P4: invalid messages (bad signature, malformed fields). On by default:
  // every invalid message a peer relays costs it, whatever the topic.
  double invalid_message_deliveries_weight = -10.0;
  double invalid_message_deliveries_decay = 0.9;
};

// Global score parameters (P5 to P7) and the per-topic table.
struct PeerScoreParams {
  std::map<TopicId, TopicScoreParams> topics;
  // Applied to every topic not in `topics`; nullopt scores only listed topics.
  std::optional<TopicScoreParams> default_topic = TopicScoreParams{};
  // Cap on the sum of topic contributions; 0 means no cap.
  double topic_score_cap = 0.0;
  // P5: the application's own score, set with set_application_score().
  double app_specific_weight = 1.0;
  // P6: peers sharing one IP address. Off by default: test meshes and hosts
  // behind one NAT share addresses legitimately.
  double ip_colocation_factor_weight = 0.0;
  double ip_colocation_factor_threshold = 1.0;
  // P7: protocol misbehaviour (GRAFT during backoff, broken IWANT promises,
  // undecodable or oversized frames). On by default.
  double behaviour_penalty_weight = -10.0;
  double behaviour_penalty_threshold = 0.0;
  double behaviour_penalty_decay = 0.9;
  Duration decay_interval = std::chrono::seconds(10);
  double decay_to_zero = 0.01;
  // How long a disconnected peer's score is remembered (so a peer cannot
  // reset a bad score by reconnecting).
  Duration retain_score = std::chrono::seconds(3600);
};

struct PeerScoreThresholds {
  double gossip_threshold = -10.0;
  double publish_threshold = -50.0;
  double graylist_threshold = -80.0;
  double accept_px_threshold = 10.0;
  double opportunistic_graft_threshold = 20.0;
};

struct GossipsubConfig {
  size_t mesh_n = 6;             // D
  size_t mesh_n_low = 5;         // D_lo
  size_t mesh_n_high = 12;       // D_hi
  size_t mesh_n_for_gossip = 6;  // D_lazy
  size_t retain_scores = 4;      // D_score
  size_t mesh_outbound_min = 2;  // D_out
  Duration heartbeat_interval = std::chrono::seconds(10);
  Duration fanout_ttl = std::chrono::seconds(60);
  size_t history_length = 5;  // mcache_len
  size_t history_gossip = 3;  // mcache_gossip
  // The message cache's bound in bytes (0: bounded by history_length only).
  // When it is full, the oldest message of the neighbour whose messages take
  // the most goes first; an evicted message can no longer be had by IWANT.
  size_t max_cache_bytes = 16 * 1024 * 1024;
  Duration seen_ttl = std::chrono::seconds(120);
  Duration prune_backoff = std::chrono::seconds(60);
  Duration unsubscribe_backoff = std::chrono::seconds(10);
  // The shortest backoff a peer's PRUNE may set (gossipsub v1.1: both sides
  // back off from each other). A PRUNE asking for less, 0 included, backs off
  // this long, so the pruning peer cannot GRAFT again at once unpenalised;
  // the unsubscribe backoff is the shortest an honest peer asks for.
  Duration min_prune_backoff = std::chrono::seconds(10);
  // A GRAFT this soon after our PRUNE costs an extra behaviour penalty.
  Duration graft_flood_threshold = std::chrono::seconds(10);
  bool do_px = true;
  size_t prune_peers = 16;  // peers offered in a PRUNE's peer exchange
  bool flood_publish = true;
  double gossip_factor = 0.25;
  size_t max_ihave_length = 5000;   // message ids we ask for per peer and heartbeat
  size_t max_ihave_messages = 10;   // IHAVE control messages heeded per peer and heartbeat
  size_t gossip_retransmission = 3; // times one peer gets one message through IWANT
  Duration iwant_followup_time = std::chrono::seconds(3);
  size_t opportunistic_graft_ticks = 6;  // one minute at the default heartbeat
  size_t opportunistic_graft_peers = 2;
  size_t max_transmit_size = 65536;  // largest RPC frame, either way
  // A peer's subscriptions: at most this many, of names of at most
  // max_topic_length bytes, taking at most max_topic_bytes_per_peer in all
  // (each charged its name's length and kTopicEntryOverhead). Beyond them a
  // subscription is ignored, as if it had not been sent; so is a longer name.
  size_t max_topics_per_peer = 1000;
  size_t max_topic_length = 256;
  size_t max_topic_bytes_per_peer = 256 * 1024;
  // Outbound queue of one peer: forwarded messages and gossip are dropped at
  // these bounds; our own publishes and control at twice them.
  size_t max_queued_frames = 4096;
  size_t max_queued_bytes = 8 * 1024 * 1024;
  // Messages waiting for the application, in entries and bytes: those not
  // yet taken with next_event() or, with validate_messages, not yet judged.
  // Each peer's events wait in a queue of its own and next_event() takes
  // from the peers in turn, so one peer's backlog delays no other peer's
  // messages. A full set makes room for a new message by dropping the oldest
  // untaken one of the peer that holds the most, unless that is the sender
  // itself, whose message is then refused. A message dropped or refused
  // unjudged is not marked seen: a later copy is judged.
  size_t max_events = 65536;
  size_t max_event_bytes = 64 * 1024 * 1024;
  // Extended validation: a message that passes the signature check is handed
  // to the application and held back until report_validation_result() says
  // accept (forwarded and gossiped), reject (dropped, P4 on the peers that
  // relayed it) or ignore (dropped without penalty). A message not reported
  // within `validation_timeout` is dropped as ignored. The pending set is
  // bounded by `max_pending_validations` and `max_pending_bytes` the way
  // max_events bounds the events (each peer's share, the largest holder
  // gives way, nothing dropped is marked seen).
  bool validate_messages = false;
  Duration validation_timeout = std::chrono::seconds(30);
  size_t max_pending_validations = 4096;
  size_t max_pending_bytes = 32 * 1024 * 1024;
  // Explicit peering agreements (gossipsub v1.1): these peers stay outside
  // the mesh and fanout, get every valid message of the topics they
  // subscribe to, are never graylisted, and have their GRAFTs answered with a
  // PRUNE. Keeping them connected is the swarm side's job (Gossipsub).
  std::vector<PeerId> direct_peers;
  // Signed peer records kept to pass on in peer exchange (newest per peer;
  // the oldest kept goes first).
  size_t max_peer_records = 1024;
  PeerScoreParams score;
  PeerScoreThresholds thresholds;
  uint64_t rng_seed = 0;  // 0: seeded from the system
};

// The application's verdict on a delivered message (gossipsub v1.1 extended
// validators). `retry` refuses this copy only, for a reason of the peer it
// came from rather than of the message (that peer's rate window is full,
// say): it is dropped without penalty and not forwarded, and another peer's
// copy is delivered and judged afresh: the first of those that came while
// this one waited for its verdict (in the order they came), else the next
// one to come. A peer whose copy was refused gets its later copies treated
// as duplicates, so one message costs at most one judgement per peer.
enum class ValidationResult { accept, reject, ignore, retry };

// A message as the application sees it.
struct GossipMessage {
  PeerId source;  // the author (the Message's "from")
  base::Bytes data;
  uint64_t sequence_number = 0;
  TopicId topic;
};

// A valid message, first seen, on a topic we are subscribed to.
struct MessageEvent {
  PeerId propagation_source;  // the neighbour that forwarded it to us
  MessageId message_id;
  GossipMessage message;
};
// A remote peer joined a topic (including the subscriptions a new peer sends
// first). Changes not yet taken are folded per peer and topic: a peer that
// joins and leaves a topic before the application looks raises neither event.
struct SubscribedEvent {
  PeerId peer;
  TopicId topic;
};
struct UnsubscribedEvent {
  PeerId peer;
  TopicId topic;
};
// A peer pruned us and offered these peers to reform the mesh (gossipsub
// v1.1 peer exchange); only peers whose score reaches accept_px_threshold
// are heeded. The swarm may dial them.
struct PeerExchangeEvent {
  PeerId from;
  TopicId topic;
  std::vector<PeerId> peers;
  // The addresses of those peers that came with a signed peer record, taken
  // from the record once its signature and peer id were checked. A peer
  // whose record did not verify is left out of the event altogether.
  std::unordered_map<PeerId, std::vector<Multiaddr>> addresses;
};

using GossipsubEvent = std::variant<MessageEvent, SubscribedEvent, UnsubscribedEvent, PeerExchangeEvent>;

enum class PeerProtocol { meshsub_v11, meshsub_v10, floodsub };

// Counters for operators and tests.
struct GossipsubStats {
  uint64_t frames_dropped = 0;      // outbound frames lost to full peer queues
  uint64_t invalid_messages = 0;    // messages refused by validation
  uint64_t malformed_frames = 0;    // frames that were not a decodable RPC or too large
  uint64_t graylisted_rpcs = 0;     // RPCs ignored because their sender is graylisted
  uint64_t duplicates = 0;
  uint64_t events_dropped = 0;       // peer exchange events lost to a full event set
  uint64_t messages_evicted = 0;     // untaken messages dropped to make room for another peer's
  uint64_t validations_expired = 0;    // held messages dropped unreported
  uint64_t validations_refused = 0;    // new messages refused while the events or pending set was full
  uint64_t validations_unknown = 0;    // reports for messages not (or no longer) pending
  uint64_t messages_rejected = 0;      // reported reject
  uint64_t messages_ignored = 0;       // reported ignore
  uint64_t messages_retried = 0;       // reported retry: a copy from another peer is judged afresh
  uint64_t bad_peer_records = 0;       // exchanged peers dropped for a record that did not verify
  uint64_t messages_received = 0;      // valid messages delivered to the application
  uint64_t iwant_ids_asked = 0;        // message ids asked for in IWANTs we sent
  uint64_t iwant_messages_served = 0;  // messages sent in answer to peers' IWANTs
  uint64_t broken_promises = 0;        // ids asked for and not delivered within iwant_followup_time
  uint64_t subscriptions_ignored = 0;  // past a peer's bounds, or of a name longer than max_topic_length
  uint64_t cache_evictions = 0;        // messages pushed out of the message cache by its bound in bytes
};

class GossipsubRouter {
 public:
  using ClockFn = std::function<TimePoint()>;

  GossipsubRouter(Keypair keypair, GossipsubConfig config, ClockFn clock = {});
  ~GossipsubRouter();
  GossipsubRouter(const GossipsubRouter&) = delete;
  GossipsubRouter& operator=(const GossipsubRouter&) = delete;

  const PeerId& local_peer_id() const;
  const GossipsubConfig& config() const;

  // --- peers ---
  // A connection with a peer that speaks gossipsub is up. `outbound` is true
  // when we dialled it (outbound mesh quota); `ip` feeds the colocation score.
  void add_peer(const PeerId& peer, PeerProtocol protocol, bool outbound, std::string ip = {});
  void remove_peer(const PeerId& peer);
  bool has_peer(const PeerId& peer) const;
  // Our subscriptions once more, ahead of the peer's queue, for a new stream
  // to a peer already added: the process at its end may be a new one (one
  // that restarted while its old connection still looked alive) that has
  // heard nothing from us.
  void announce_subscriptions(const PeerId& peer);

  // One RPC frame (without its length prefix) received from `peer`. Errors
  // describe a frame that was refused as a whole; the sender has been penalised.
  base::Status handle_rpc(const PeerId& peer, base::ByteView frame);
  // A frame longer than max_transmit_size was announced; its bytes were not read.
  void handle_oversized_frame(const PeerId& peer);

  // --- the application ---
  // Returns whether the topic was newly joined.
  base::Result<bool> subscribe(const TopicId& topic);
  // Returns whether we had been subscribed.
  bool unsubscribe(const TopicId& topic);
  // Returns the message id, or an error of kind `PublishError`.
  base::Result<MessageId> publish(const TopicId& topic, base::ByteView data);
  void set_application_score(const PeerId& peer, double score);
  // The verdict on a message delivered while validate_messages is on.
  // `propagation_source` is the one of its MessageEvent; the router charges
  // a rejection to the peers it recorded itself, and a report naming another
  // peer, or a message no longer pending, changes nothing (counted).
  void report_validation_result(const MessageId& id, const PeerId& propagation_source, ValidationResult result);
  size_t pending_validations() const;
  // A peer's signed peer record (the envelope bytes, as identify carries
  // them): verified, and kept when newer than the one held, so that PRUNEs
  // offering that peer carry it. Records received in peer exchange are
  // kept the same way.
  base::Status add_peer_record(base::ByteView envelope);
  std::optional<base::Bytes> peer_record(const PeerId& peer) const;

  // --- time ---
  void heartbeat();

  // --- output ---
  std::optional<GossipsubEvent> next_event();
  // The next encoded RPC frame for `peer`, in queue order.
  std::optional<base::Bytes> next_frame(const PeerId& peer);
  size_t queued_frames(const PeerId& peer) const;
  // Called whenever a frame is queued for a peer whose queue was empty.
  void set_frame_listener(std::function<void(const PeerId&)> listener);

  // --- inspection ---
  double score(const PeerId& peer) const;
  std::vector<PeerId> mesh_peers(const TopicId& topic) const;
  std::vector<PeerId> fanout_peers(const TopicId& topic) const;
  std::vector<PeerId> topic_peers(const TopicId& topic) const;
  std::vector<TopicId> subscriptions() const;
  bool in_backoff(const TopicId& topic, const PeerId& peer) const;
  bool is_direct(const PeerId& peer) const;
  // Whether the connection to `peer` serves gossip: the peer is subscribed to
  // a topic we are subscribed to or publish on (the swarm keeps it open).
  bool shares_topic(const PeerId& peer) const;
  // Messages `peer` has sent on topics we are subscribed to (first copies and
  // duplicates; not those that failed their signature check), whether or not
  // it subscribed to any: a peer may publish only.
  uint64_t messages_from(const PeerId& peer) const;
  const GossipsubStats& stats() const;
  uint64_t frames_dropped(const PeerId& peer) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace p2p::gossipsub

template <>
struct std::is_error_code_enum<p2p::gossipsub::PublishError> : std::true_type {};
