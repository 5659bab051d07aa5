#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include "base/limit_notice.hpp"
#include "base/log.hpp"
#include "gossipsub/message_cache.hpp"
#include "gossipsub/message_ids.hpp"
#include "gossipsub/score.hpp"
#include "gossipsub/signing.hpp"
#include "p2p/gossipsub.hpp"
#include "p2p/peer_record.hpp"
#include "gossipsub/rpc.hpp"
#include "gossipsub/gossipsub_log.hpp"

namespace p2p::gossipsub {

namespace {


std::string key_of(const PeerId& p) {
  const auto& b = p.to_bytes();
  return std::string(b.begin(), b.end());
}

base::Bytes bytes_of(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

base::Error publish_error(PublishError kind) { return base::Error(std::string(name_of(kind))).with_kind(kind); }

// A PRUNE's backoff is the peer's number; keep it to something a clock can add.
constexpr uint64_t kMaxBackoffSecs = 24 * 3600;

}  // namespace

std::string_view name_of(PublishError kind) {
  switch (kind) {
    case PublishError::InsufficientPeers:
      return "InsufficientPeers";
    case PublishError::Duplicate:
      return "Duplicate";
    case PublishError::MessageTooLarge:
      return "MessageTooLarge";
  }
  return "unknown";
}

std::error_code make_error_code(PublishError kind) {
  static const base::KindCategory<PublishError> category("gossipsub publish", name_of);
  return {static_cast<int>(kind), category};
}

struct PeerState {
  explicit PeerState(PeerId peer) : id(std::move(peer)) {}
  PeerId id;
  PeerProtocol protocol = PeerProtocol::meshsub_v11;
  bool outbound = false;
  std::string ip;  // its address, for the shares of each address
  // The peer's subscriptions: views of the names kept once, as the keys of
  // the topic table (State::topic_peers), which holds a name for as long as
  // any peer is subscribed to it.
  std::set<std::string_view> topics;
  size_t topic_bytes = 0;          // charged against max_topic_bytes_per_peer
  bool told_topics_ignored = false;  // the one log line of ignored subscriptions
  std::deque<base::Bytes> queue;
  size_t queued_bytes = 0;
  uint64_t dropped = 0;
  size_t ihave_received = 0;  // IHAVE messages this heartbeat
  size_t iasked = 0;          // message ids asked for this heartbeat
  uint64_t messages = 0;      // messages sent on our topics (messages_from)
  // The form of the message ids it speaks, once one of its IHAVE or IWANT
  // ids named a message we have seen; until then our own form is used.
  std::optional<IdForm> id_form;
  base::LimitNotice refusals;  // its messages refused or dropped unjudged, logged once a minute
};

// What the application has not taken yet from one peer: its subscription
// changes, folded per topic (a change that undoes one not yet taken removes
// both), then its messages and peer exchanges in the order they came.
struct Outbox {
  explicit Outbox(PeerId p) : id(std::move(p)) {}
  PeerId id;
  std::list<std::pair<TopicId, bool>> topics;  // topic, subscribed
  std::unordered_map<TopicId, std::list<std::pair<TopicId, bool>>::iterator> topic_at;
  std::deque<GossipsubEvent> events;
  bool empty() const { return topics.empty() && events.empty(); }
};

// Messages one peer holds in the outboxes (or, validating, the pending set).
struct Held {
  size_t entries = 0;
  size_t bytes = 0;
};

struct GossipsubRouter::State {
  State(Keypair kp, GossipsubConfig c, ClockFn clk)
      : keypair(std::move(kp)),
        local(PeerId::from_public_key(keypair.public_key())),
        local_key(key_of(local)),
        cfg(std::move(c)),
        clock(clk ? std::move(clk) : ClockFn([] { return Clock::now(); })),
        rng(cfg.rng_seed ? cfg.rng_seed : std::random_device{}()),
        score(cfg.score),
        mcache(cfg.history_length, cfg.history_gossip, cfg.max_cache_bytes) {
    // A random starting sequence number: after a restart our new messages
    // must not collide with ids still in our peers' duplicate caches.
    seqno = rng() >> 1;
    for (const auto& p : cfg.direct_peers) direct.insert(key_of(p));
  }

  Keypair keypair;
  PeerId local;
  std::string local_key;
  GossipsubConfig cfg;
  ClockFn clock;
  std::mt19937_64 rng;
  PeerScore score;
  MessageCache mcache;
  std::unordered_map<std::string, PeerState> peers;
  std::set<std::string> direct;
  std::set<std::string> floodsub;  // connected peers speaking only floodsub
  struct HeldRecord {
    uint64_t seq = 0;
    base::Bytes envelope;
  };
  std::unordered_map<std::string, HeldRecord> records;
  std::deque<std::string> record_order;  // insertion order, for eviction
  // The topic table: every name some peer is subscribed to, with its
  // subscribers. A name goes when its last subscriber does.
  std::map<TopicId, std::set<std::string>, std::less<>> topic_peers;
  std::map<TopicId, std::set<std::string>> mesh;
  std::map<TopicId, std::set<std::string>> fanout;
  std::map<TopicId, TimePoint> fanout_last_pub;
  struct Backoff {
    TimePoint expire{};
    std::optional<TimePoint> our_prune;  // when we last pruned the peer
  };
  std::map<TopicId, std::map<std::string, Backoff>> backoff;
  std::unordered_map<std::string, TimePoint> seen;
  std::deque<std::pair<TimePoint, std::string>> seen_order;
  // The texts of the seen messages' authors, one count each seen entry.
  AuthorTexts authors;
  // IWANT promises, under the canonical id of the message asked for
  // (whatever the form the peer named it in), then the peer.
  std::unordered_map<std::string, std::unordered_map<std::string, TimePoint>> promises;
  // Each peer's outbox exists while its key is in `turn`, once: next_event()
  // serves the peers in turn, one event each.
  std::unordered_map<std::string, Outbox> outboxes;
  std::deque<std::string> turn;
  size_t queued_events = 0;  // messages and peer exchanges in the outboxes
  std::unordered_map<std::string, Held> held;
  Held held_total;
  // Messages delivered to the application and waiting for its verdict
  // (validate_messages). They are neither forwarded nor in the message
  // cache, so IHAVE/IWANT cannot spread them either.
  struct Pending {
    pb::Message msg;
    PeerId author;
    std::string source;
    TimePoint received{};  // when the first copy came
    TimePoint queued{};    // when `source`'s copy was handed to the application
    // Peers that sent copies while we waited, in the order they came: on
    // reject they share the penalty, on accept their copies count as
    // near-first deliveries, on retry the first of them is judged next.
    std::vector<std::string> also_from;
  };
  std::unordered_map<std::string, Pending> pending;
  std::deque<std::pair<TimePoint, std::string>> pending_order;
  // Rejected ids, until the seen cache forgets them: later copies from other
  // peers are invalid deliveries too (each peer charged once).
  std::unordered_map<std::string, std::pair<TopicId, std::set<std::string>>> rejected;
  std::deque<std::pair<TimePoint, std::string>> rejected_order;
  // Ids reported `retry`, with the peers whose copies were refused: a copy
  // from any other peer is delivered again. Kept as long as the seen cache
  // keeps the id, and no more of them than max_pending_validations.
  std::unordered_map<std::string, std::set<std::string>> retry;
  std::deque<std::pair<TimePoint, std::string>> retry_order;
  GossipsubStats stats;
  uint64_t seqno = 0;
  uint64_t ticks = 0;
  std::function<void(const PeerId&)> listener;

  TimePoint now() const { return clock(); }

  template <class Table>
  std::vector<PeerId> ids_of(const Table& table, const TopicId& topic) const {
    std::vector<PeerId> out;
    auto it = table.find(topic);
    if (it == table.end()) return out;
    for (const auto& k : it->second) {
      if (auto p = peers.find(k); p != peers.end()) out.push_back(p->second.id);
    }
    return out;
  }
  double score_of(const std::string& peer) const { return score.score(peer, now()); }

  Outbox& outbox(const std::string& peer, const PeerId& id) {
    auto [it, fresh] = outboxes.try_emplace(peer, id);
    if (fresh) turn.push_back(peer);
    return it->second;
  }

  // Peer exchanges are few (one a PRUNE), but a peer's PRUNEs are its own to send.
  void emit(const std::string& peer, const PeerId& id, GossipsubEvent ev) {
    if (queued_events >= cfg.max_events) {
      ++stats.events_dropped;
      return;
    }
    outbox(peer, id).events.push_back(std::move(ev));
    ++queued_events;
  }

  void subscription_changed(const std::string& peer, const PeerId& id, const TopicId& topic, bool subscribed) {
    Outbox& o = outbox(peer, id);
    // The router raises only real changes, so one not yet taken for this
    // topic was the opposite: both together change nothing.
    if (auto at = o.topic_at.find(topic); at != o.topic_at.end()) {
      o.topics.erase(at->second);
      o.topic_at.erase(at);
      return;
    }
    o.topics.emplace_back(topic, subscribed);
    o.topic_at.emplace(topic, std::prev(o.topics.end()));
  }

  std::optional<GossipsubEvent> next_event() {
    while (!turn.empty()) {
      std::string peer = std::move(turn.front());
      turn.pop_front();
      auto it = outboxes.find(peer);
      Outbox& o = it->second;
      std::optional<GossipsubEvent> ev;
      if (!o.topics.empty()) {
        auto& [topic, subscribed] = o.topics.front();
        o.topic_at.erase(topic);
        if (subscribed) {
          ev = SubscribedEvent{o.id, std::move(topic)};
        } else {
          ev = UnsubscribedEvent{o.id, std::move(topic)};
        }
        o.topics.pop_front();
      } else if (!o.events.empty()) {
        ev = std::move(o.events.front());
        o.events.pop_front();
        --queued_events;
        // Taken: without validation the application is done with it.
        if (auto* m = std::get_if<MessageEvent>(&*ev); m && !cfg.validate_messages) {
          release(peer, message_size(m->message));
        }
      }
      if (o.empty()) {
        outboxes.erase(it);
      } else {
        turn.push_back(std::move(peer));
      }
      if (ev) return ev;
    }
    return std::nullopt;
  }

  static size_t message_size(const GossipMessage& m) { return m.data.size() + m.topic.size(); }
  static size_t message_size(const pb::Message& m) { return m.data().size() + m.topic().size(); }

  void hold(const std::string& peer, size_t bytes) {
    Held& h = held[peer];
    ++h.entries;
    h.bytes += bytes;
    ++held_total.entries;
    held_total.bytes += bytes;
  }
  void release(const std::string& peer, size_t bytes) {
    auto it = held.find(peer);
    if (it == held.end()) return;
    --it->second.entries;
    it->second.bytes -= bytes;
    --held_total.entries;
    held_total.bytes -= bytes;
    if (it->second.entries == 0) held.erase(it);
  }

  // Room for one more message of `bytes` from `src`, made if need be by
  // dropping the oldest untaken message of whoever gives way to it.
  bool make_room(const std::string& src, size_t bytes) {
    const size_t max_entries = cfg.validate_messages ? cfg.max_pending_validations : cfg.max_events;
    const size_t max_bytes = cfg.validate_messages ? cfg.max_pending_bytes : cfg.max_event_bytes;
    while (held_total.entries + 1 > max_entries || held_total.bytes + bytes > max_bytes) {
      std::string hog = giving_way(src);
      if (hog.empty() || !evict_oldest(hog)) return false;
    }
    return true;
  }

  // Who gives way to `src` in a full set: within the address that holds the
  // most, when that is another than src's and would still hold more than
  // src's after, the peer there that holds the most (many peer ids behind
  // one address share one address's part); else the peer that holds the
  // most, when that is another than src and would still hold more than src
  // after. Empty when nobody does: src's message is refused.
  std::string giving_way(const std::string& src) const {
    auto address = [&](const std::string& peer) -> std::string_view {
      auto p = peers.find(peer);
      return p == peers.end() ? std::string_view() : std::string_view(p->second.ip);
    };
    std::unordered_map<std::string_view, size_t> by_address;
    for (const auto& [peer, h] : held) by_address[address(peer)] += h.entries;
    const std::string_view mine = address(src);
    std::string_view top;
    size_t top_held = 0;
    for (const auto& [a, n] : by_address) {
      if (n > top_held) {
        top_held = n;
        top = a;
      }
    }
    auto at_mine = by_address.find(mine);
    const bool by_addr = top != mine && top_held > (at_mine == by_address.end() ? 0 : at_mine->second) + 1;
    std::string hog;
    size_t most = 0;
    for (const auto& [peer, h] : held) {
      if (by_addr && address(peer) != top) continue;
      if (h.entries > most) {
        most = h.entries;
        hog = peer;
      }
    }
    if (by_addr) return hog;
    auto own = held.find(src);
    if (hog == src || most <= (own == held.end() ? 0 : own->second.entries) + 1) return {};
    return hog;
  }

  // Drops `peer`'s oldest message the application has not taken. A copy
  // another peer sent meanwhile is handed over in its place; else the
  // message is forgotten, so that a later copy is judged.
  bool evict_oldest(const std::string& peer) {
    auto o = outboxes.find(peer);
    if (o == outboxes.end()) return false;
    auto& evs = o->second.events;
    auto at = std::find_if(evs.begin(), evs.end(), [](const auto& e) { return std::holds_alternative<MessageEvent>(e); });
    if (at == evs.end()) return false;
    MessageEvent ev = std::get<MessageEvent>(std::move(*at));
    evs.erase(at);
    --queued_events;
    ++stats.messages_evicted;
    refused_from(peer, "its oldest untaken message was dropped for another peer's");
    std::string id(ev.message_id.begin(), ev.message_id.end());
    if (!cfg.validate_messages) {
      release(peer, message_size(ev.message));
    } else if (auto p = pending.find(id); p != pending.end() && p->second.source == peer) {
      // (One that expired meanwhile was released then.)
      Pending waiting = std::move(p->second);
      pending.erase(p);
      release(peer, message_size(waiting.msg));
      if (hand_over_next(id, std::move(waiting))) return true;
    }
    forget_seen(id);
    return true;
  }

  void refused_from(const std::string& peer, std::string_view what) {
    auto ps = peers.find(peer);
    if (ps == peers.end()) return;
    auto line = ps->second.refusals.bite(now());
    if (!line) return;
    auto h = held.find(peer);
    kLog.warn("gossipsub: {} holds {} messages not yet taken or judged; {} ({} case(s) since the last line, "
              "logged at most once a minute)",
              ps->second.id, h == held.end() ? 0 : h->second.entries, what, line->bites);
  }

  void enqueue(const std::string& peer, base::Bytes frame, bool priority) {
    auto it = peers.find(peer);
    if (it == peers.end()) return;
    PeerState& ps = it->second;
    size_t factor = priority ? 2 : 1;
    if (ps.queue.size() >= cfg.max_queued_frames * factor ||
        ps.queued_bytes + frame.size() > cfg.max_queued_bytes * factor) {
      ++ps.dropped;
      ++stats.frames_dropped;
      return;
    }
    bool was_empty = ps.queue.empty();
    ps.queued_bytes += frame.size();
    ps.queue.push_back(std::move(frame));
    if (was_empty && listener) listener(ps.id);
  }

  void enqueue_rpc(const std::string& peer, const pb::RPC& rpc, bool priority) {
    std::string out = rpc.SerializeAsString();
    enqueue(peer, bytes_of(out), priority);
  }

  // Every topic we are subscribed to, ahead of what waits for the peer.
  void send_subscriptions(const std::string& peer) {
    if (mesh.empty()) return;
    pb::RPC rpc;
    for (const auto& [topic, m] : mesh) {
      auto* sub = rpc.add_subscriptions();
      sub->set_subscribe(true);
      sub->set_topic_id(topic);
    }
    send(peer, rpc, true);
  }

  // Sends an RPC, split into frames of at most max_transmit_size.
  void send(const std::string& peer, const pb::RPC& rpc, bool priority) {
    const size_t max = cfg.max_transmit_size;
    if (rpc.ByteSizeLong() <= max) {
      enqueue_rpc(peer, rpc, priority);
      return;
    }
    std::vector<pb::RPC> atoms;
    for (const auto& s : rpc.subscriptions()) *atoms.emplace_back().add_subscriptions() = s;
    for (const auto& m : rpc.publish()) *atoms.emplace_back().add_publish() = m;
    const pb::ControlMessage& c = rpc.control();
    for (const auto& g : c.graft()) *atoms.emplace_back().mutable_control()->add_graft() = g;
    for (const auto& p : c.prune()) *atoms.emplace_back().mutable_control()->add_prune() = p;
    auto chunk_ids = [&](const auto& ids, auto make) {
      size_t budget = max / 2, used = 0;
      pb::RPC cur;
      auto* entry = make(cur);
      for (const auto& id : ids) {
        if (used + id.size() + 4 > budget && used > 0) {
          atoms.push_back(std::move(cur));
          cur = pb::RPC{};
          entry = make(cur);
          used = 0;
        }
        entry->add_message_ids(id);
        used += id.size() + 4;
      }
      if (used > 0) atoms.push_back(std::move(cur));
    };
    for (const auto& ih : c.ihave()) {
      chunk_ids(ih.message_ids(), [&](pb::RPC& r) {
        auto* e = r.mutable_control()->add_ihave();
        e->set_topic_id(ih.topic_id());
        return e;
      });
    }
    for (const auto& iw : c.iwant()) {
      chunk_ids(iw.message_ids(), [](pb::RPC& r) { return r.mutable_control()->add_iwant(); });
    }
    pb::RPC cur;
    bool have = false;
    for (auto& a : atoms) {
      if (a.ByteSizeLong() > max) {
        // A single message over the limit: the peer would refuse the frame.
        ++stats.frames_dropped;
        continue;
      }
      pb::RPC merged = cur;
      merged.MergeFrom(a);
      if (have && merged.ByteSizeLong() > max) {
        enqueue_rpc(peer, cur, priority);
        cur = std::move(a);
      } else {
        cur = std::move(merged);
      }
      have = true;
    }
    if (have) enqueue_rpc(peer, cur, priority);
  }

  bool is_seen(const std::string& id) const { return seen.contains(id); }
  // `id` is canonical: only validated messages and our own are marked.
  void mark_seen(const std::string& id) {
    TimePoint t = now();
    if (seen.try_emplace(id, t).second) {
      seen_order.emplace_back(t, id);
      authors.add(author_of(id));
    }
  }
  // Its `seen_order` entry stays; the expiry checks the time it stands for.
  void forget_seen(const std::string& id) {
    if (seen.erase(id)) authors.remove(author_of(id));
  }

  // The form in which `id`, from a peer, names a message we have seen.
  std::optional<IdForm> seen_as(const std::string& id) const {
    if (is_seen(id)) return IdForm::author_bytes;
    for (const auto& r : readings(id, authors)) {
      if (r.form != IdForm::author_bytes && is_seen(r.canonical)) return r.form;
    }
    return std::nullopt;
  }
  void learn_id_form(PeerState& ps, IdForm form) {
    if (ps.id_form == form) return;
    // Logged once a connection: a peer that mixes forms only changes what it hears.
    if (!ps.id_form) kLog.debug("gossipsub: {} names messages by {}", ps.id, name_of(form));
    ps.id_form = form;
  }

  // For our own grafting: a peer stays backed off one heartbeat beyond its
  // expiry, since the remote clears its own backoff only at its heartbeat.
  bool backed_off(const TopicId& topic, const std::string& peer, bool with_slack) const {
    auto t = backoff.find(topic);
    if (t == backoff.end()) return false;
    auto p = t->second.find(peer);
    if (p == t->second.end()) return false;
    TimePoint expire = p->second.expire + (with_slack ? cfg.heartbeat_interval : Duration::zero());
    return now() < expire;
  }
  void add_backoff(const TopicId& topic, const std::string& peer, Duration d, bool ours) {
    TimePoint e = now() + d;
    Backoff& slot = backoff[topic][peer];
    if (slot.expire < e) slot.expire = e;
    if (ours) slot.our_prune = now();
  }

  pb::ControlPrune make_prune(const TopicId& topic, const std::string& peer, bool px, Duration backoff_for) {
    pb::ControlPrune pr;
    pr.set_topic_id(topic);
    add_backoff(topic, peer, backoff_for, true);
    auto it = peers.find(peer);
    bool v11 = it != peers.end() && it->second.protocol == PeerProtocol::meshsub_v11;
    if (!v11) return pr;  // gossipsub v1.0 knows neither backoff nor peer exchange
    pr.set_backoff(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(backoff_for).count()));
    if (px && cfg.do_px && cfg.prune_peers > 0) {
      std::vector<std::string> candidates;
      if (auto tp = topic_peers.find(topic); tp != topic_peers.end()) {
        for (const auto& p : tp->second) {
          // Only peers in good standing are worth recommending.
          // Direct and floodsub peers cannot take a stranger into their mesh.
          if (p != peer && !floods_to(p) && score_of(p) >= 0) candidates.push_back(p);
        }
      }
      std::shuffle(candidates.begin(), candidates.end(), rng);
      if (candidates.size() > cfg.prune_peers) candidates.resize(cfg.prune_peers);
      for (const auto& p : candidates) {
        auto* info = pr.add_peers();
        info->set_peer_id(p);
        if (auto r = records.find(p); r != records.end()) {
          info->set_signed_peer_record(std::string(r->second.envelope.begin(), r->second.envelope.end()));
        }
      }
    }
    return pr;
  }

  std::vector<std::string> pick(const std::vector<std::string>& from, size_t n) {
    std::vector<std::string> v = from;
    std::shuffle(v.begin(), v.end(), rng);
    if (v.size() > n) v.resize(n);
    return v;
  }

  // Peers subscribed to `topic`, outside `exclude`, passing `ok`.
  template <class Pred>
  std::vector<std::string> candidates(const TopicId& topic, const std::set<std::string>& exclude, Pred ok) const {
    std::vector<std::string> out;
    auto tp = topic_peers.find(topic);
    if (tp == topic_peers.end()) return out;
    for (const auto& p : tp->second) {
      // Direct and floodsub peers get everything anyway; they take no mesh,
      // fanout or gossip slot.
      if (!exclude.contains(p) && !floods_to(p) && ok(p)) out.push_back(p);
    }
    return out;
  }

  bool floods_to(const std::string& p) const { return direct.contains(p) || floodsub.contains(p); }

  // Records that `ps` (key `k`) subscribed to `topic`, within its bounds.
  // Our own topics are always taken: there are few of them, and gossip
  // needs to know who is in them. Returns false when it was subscribed
  // already or the subscription is ignored; the first one ignored is
  // logged, once for the connection.
  bool add_subscription(PeerState& ps, const std::string& k, const std::string& topic) {
    if (ps.topics.contains(topic)) return false;
    const size_t cost = topic.size() + kTopicEntryOverhead;
    const std::string why = [&]() -> std::string {
      if (mesh.contains(topic) || fanout.contains(topic)) return {};
      if (topic.size() > cfg.max_topic_length) {
        return fmt::format("a topic name of {} bytes, at most {} are kept", topic.size(), cfg.max_topic_length);
      }
      if (ps.topics.size() >= cfg.max_topics_per_peer) {
        return fmt::format("{} topics held, at most {} are kept", ps.topics.size(), cfg.max_topics_per_peer);
      }
      if (ps.topic_bytes + cost > cfg.max_topic_bytes_per_peer) {
        return fmt::format("{} bytes of topics held, at most {} are kept", ps.topic_bytes, cfg.max_topic_bytes_per_peer);
      }
      return {};
    }();
    if (!why.empty()) {
      ++stats.subscriptions_ignored;
      if (!ps.told_topics_ignored) {
        ps.told_topics_ignored = true;
        kLog.info("gossipsub: subscription of {} ignored ({}); its further ones past the bounds are ignored unlogged",
                  ps.id, why);
      }
      return false;
    }
    auto tp = topic_peers.try_emplace(topic).first;
    tp->second.insert(k);
    ps.topics.insert(tp->first);
    ps.topic_bytes += cost;
    return true;
  }

  // Forgets that `ps` (key `k`) is subscribed to `topic`; the table lets the
  // name go with its last subscriber. Returns whether it was subscribed.
  bool drop_subscription(PeerState& ps, const std::string& k, std::string_view topic) {
    auto held = ps.topics.find(topic);
    if (held == ps.topics.end()) return false;
    ps.topic_bytes -= held->size() + kTopicEntryOverhead;
    ps.topics.erase(held);
    // `topic` may be a view of the table's own key: not used past the erase.
    auto tp = topic_peers.find(topic);
    if (tp == topic_peers.end()) return true;
    tp->second.erase(k);
    if (tp->second.empty()) topic_peers.erase(tp);
    return true;
  }

  // Direct and floodsub peers subscribed to `topic`: they get every message.
  std::vector<std::string> direct_in(const TopicId& topic) const {
    std::vector<std::string> out;
    auto tp = topic_peers.find(topic);
    if (tp == topic_peers.end()) return out;
    for (const auto* set : {&direct, &floodsub}) {
      for (const auto& p : *set) {
        if (tp->second.contains(p)) out.push_back(p);
      }
    }
    return out;
  }

  void graft_peer(const TopicId& topic, const std::string& peer, std::map<std::string, pb::ControlMessage>& ctl) {
    mesh[topic].insert(peer);
    score.graft(peer, topic, now());
    ctl[peer].add_graft()->set_topic_id(topic);
  }

  void send_controls(std::map<std::string, pb::ControlMessage>& ctl) {
    for (auto& [peer, c] : ctl) {
      pb::RPC rpc;
      *rpc.mutable_control() = std::move(c);
      send(peer, rpc, true);
    }
    ctl.clear();
  }

  // The gossip ids of `topic` in `form`; `older` leaves out the newest window.
  std::vector<std::string> gossip_ids_in(const TopicId& topic, IdForm form, bool older) const {
    std::vector<std::string> ids = mcache.gossip_ids(topic, older ? 1 : 0);
    if (form == IdForm::author_bytes) return ids;
    for (auto& id : ids) {
      const pb::Message* m = mcache.get(id);
      if (auto named = id_in_form(id, m ? std::string_view(m->key()) : std::string_view(), form)) id = std::move(*named);
    }
    return ids;
  }

  void emit_gossip(const TopicId& topic, const std::set<std::string>& exclude,
                   std::map<std::string, pb::ControlMessage>& ctl) {
    if (mcache.gossip_ids(topic).empty()) return;
    auto targets = candidates(topic, exclude, [&](const std::string& p) {
      return score_of(p) >= cfg.thresholds.gossip_threshold;
    });
    size_t n = std::max(cfg.mesh_n_for_gossip,
                        static_cast<size_t>(cfg.gossip_factor * static_cast<double>(targets.size())));
    targets = pick(targets, n);
    // Each peer hears the ids in its own form. One whose form we have not
    // learnt yet hears ours, but only of messages a heartbeat old: a peer
    // of another implementation that has them gossips them to us within
    // its own heartbeat, which tells us its form, whereas our ids would
    // make it ask for what it has and hold the answer as a broken promise.
    std::map<std::pair<IdForm, bool>, std::vector<std::string>> by_form;
    for (const auto& p : targets) {
      const std::optional<IdForm>& form = peers.at(p).id_form;
      auto key = std::make_pair(form.value_or(IdForm::author_bytes), !form.has_value());
      auto at = by_form.find(key);
      if (at == by_form.end()) at = by_form.emplace(key, gossip_ids_in(topic, key.first, key.second)).first;
      if (at->second.empty()) continue;
      std::vector<std::string> mine = at->second;
      if (mine.size() > cfg.max_ihave_length) {
        std::shuffle(mine.begin(), mine.end(), rng);
        mine.resize(cfg.max_ihave_length);
      }
      auto* ih = ctl[p].add_ihave();
      ih->set_topic_id(topic);
      for (auto& id : mine) ih->add_message_ids(std::move(id));
    }
  }

  void handle_message(const std::string& src, const pb::Message& m) {
    TimePoint t = now();
    const std::string& topic = m.topic();
    if (!m.has_topic()) {
      // Cannot be tied to a topic, so the penalty is a behavioural one.
      ++stats.invalid_messages;
      score.add_penalty(src, 1);
      return;
    }
    if (m.from() == local_key) return;  // our own message, echoed back
    if (!mesh.contains(topic)) return;  // not a topic of ours: neither delivered nor relayed
    std::string id = message_id(m);
    PeerState& from_peer = peers.at(src);
    // A copy of a message whose earlier copies were refused for their
    // senders' sake, from a peer not among them: judged as if new.
    bool again = false;
    if (auto r = retry.find(id); r != retry.end() && !pending.contains(id)) again = !r->second.contains(src);
    if (is_seen(id) && !again) {
      ++from_peer.messages;
      ++stats.duplicates;
      promises.erase(id);
      if (auto p = pending.find(id); p != pending.end()) {
        auto& from = p->second.also_from;
        // Bounded by the peers we have; one entry per peer.
        if (src != p->second.source && std::find(from.begin(), from.end(), src) == from.end()) from.push_back(src);
        return;
      }
      if (auto r = rejected.find(id); r != rejected.end()) {
        if (r->second.second.insert(src).second) {
          ++stats.invalid_messages;
          score.invalid_delivery(src, r->second.first);
        }
        return;
      }
      score.duplicate_delivery(src, id, topic, t);
      return;
    }
    auto author = validate_signed(m);
    if (!author) {
      ++stats.invalid_messages;
      score.invalid_delivery(src, topic);
      kLog.debug("gossipsub: invalid message from {} on {}: {}", peers.at(src).id, topic,
                 author.error().to_string());
      return;
    }
    ++from_peer.messages;
    // Delivered: whatever becomes of this copy, the promise was kept.
    promises.erase(id);
    if (cfg.validate_messages) expire_pending(t);
    if (!make_room(src, message_size(m))) {
      // The application is behind on this peer's messages; refuse rather
      // than queue without end. Not marked seen, so a later copy is taken.
      ++stats.validations_refused;
      refused_from(src, "its new messages are refused");
      return;
    }
    mark_seen(id);
    ++stats.messages_received;

    emit_message(src, id, m, *author);

    if (cfg.validate_messages) {
      pending.emplace(id, Pending{m, std::move(*author), src, t, t, {}});
      pending_order.emplace_back(t, id);
      return;
    }
    score.first_delivery(src, id, topic, t);
    forward(id, m, src, {src});
  }

  void emit_message(const std::string& src, const std::string& id, const pb::Message& m, const PeerId& author) {
    uint64_t seq = 0;
    for (unsigned char c : m.seqno()) seq = (seq << 8) | c;
    const PeerId& relay = peers.at(src).id;
    outbox(src, relay).events.push_back(
        MessageEvent{relay, bytes_of(id), GossipMessage{author, bytes_of(m.data()), seq, m.topic()}});
    ++queued_events;
    hold(src, message_size(m));
  }

  // Caches a valid message for gossip, charged to `source` (the neighbour
  // it came from), and sends it to the topic's mesh, except to the peers in
  // `skip` and its author.
  void forward(const std::string& id, const pb::Message& m, const std::string& source,
               const std::vector<std::string>& skip) {
    cache(id, m, source);
    auto mt = mesh.find(m.topic());
    if (mt == mesh.end()) return;  // we left the topic meanwhile
    pb::RPC fwd;
    *fwd.add_publish() = m;
    std::string frame = fwd.SerializeAsString();
    auto send_to = [&](const std::string& p) {
      if (p == m.from() || std::find(skip.begin(), skip.end(), p) != skip.end()) return;
      enqueue(p, bytes_of(frame), false);
    };
    for (const auto& p : mt->second) send_to(p);
    // Never in the mesh, so never sent to twice.
    if (!direct.empty() || !floodsub.empty()) {
      for (const auto& p : direct_in(m.topic())) send_to(p);
    }
  }

  void cache(const std::string& id, const pb::Message& m, const std::string& source) {
    mcache.put(id, m, source);
    stats.cache_evictions = mcache.evicted();
  }

  void keep_record(const std::string& peer, uint64_t seq, base::ByteView envelope) {
    if (cfg.max_peer_records == 0) return;
    auto it = records.find(peer);
    if (it != records.end()) {
      if (seq > it->second.seq) it->second = HeldRecord{seq, base::Bytes(envelope.begin(), envelope.end())};
      return;
    }
    while (records.size() >= cfg.max_peer_records && !record_order.empty()) {
      records.erase(record_order.front());
      record_order.pop_front();
    }
    records.emplace(peer, HeldRecord{seq, base::Bytes(envelope.begin(), envelope.end())});
    record_order.push_back(peer);
  }

  void expire_pending(TimePoint t) {
    while (!pending_order.empty() && pending_order.front().first + cfg.validation_timeout <= t) {
      const auto& [queued, id] = pending_order.front();
      // A message handed over again (after a retry) has a later entry of its own.
      if (auto p = pending.find(id); p != pending.end() && p->second.queued == queued) {
        release(p->second.source, message_size(p->second.msg));
        pending.erase(p);
        ++stats.validations_expired;
      }
      pending_order.pop_front();
    }
  }

  // After a retry: the first waiting copy whose relay is still connected and
  // was not refused already is handed to the application, the others wait
  // behind it in the order they came. It takes the refused copy's place, so
  // the pending set does not grow. False when no copy is left to judge.
  bool hand_over_next(const std::string& id, Pending p) {
    auto r = retry.find(id);
    auto judgeable = [&](const std::string& peer) {
      return peers.contains(peer) && (r == retry.end() || !r->second.contains(peer));
    };
    auto next = std::find_if(p.also_from.begin(), p.also_from.end(), judgeable);
    if (next == p.also_from.end()) return false;
    std::string source = *next;
    p.also_from.erase(p.also_from.begin(), next + 1);
    std::erase_if(p.also_from, [&](const std::string& peer) { return !judgeable(peer); });
    TimePoint t = now();
    emit_message(source, id, p.msg, p.author);
    p.source = std::move(source);
    p.queued = t;
    pending.emplace(id, std::move(p));
    pending_order.emplace_back(t, id);
    return true;
  }

  void report(const std::string& id, const std::string& source, ValidationResult result) {
    auto it = pending.find(id);
    if (it == pending.end() || it->second.source != source) {
      ++stats.validations_unknown;
      return;
    }
    Pending p = std::move(it->second);
    pending.erase(it);
    release(p.source, message_size(p.msg));
    const TopicId& topic = p.msg.topic();
    switch (result) {
      case ValidationResult::accept: {
        // Scored as received: the copies that came in while we waited are
        // near-first deliveries, not echoes.
        score.first_delivery(p.source, id, topic, p.received);
        for (const auto& o : p.also_from) score.duplicate_delivery(o, id, topic, p.received);
        std::vector<std::string> skip = p.also_from;
        skip.push_back(p.source);
        // Peers whose copies were refused before have the message.
        if (auto r = retry.find(id); r != retry.end()) skip.insert(skip.end(), r->second.begin(), r->second.end());
        forward(id, p.msg, p.source, skip);
        break;
      }
      case ValidationResult::reject: {
        ++stats.messages_rejected;
        std::set<std::string> charged;
        charged.insert(p.source);
        for (const auto& o : p.also_from) charged.insert(o);
        for (const auto& peer : charged) {
          ++stats.invalid_messages;
          score.invalid_delivery(peer, topic);
        }
        // Stays in the seen cache; remembered as rejected for as long.
        if (rejected.try_emplace(id, topic, std::move(charged)).second) rejected_order.emplace_back(now(), id);
        break;
      }
      case ValidationResult::ignore:
        ++stats.messages_ignored;
        break;
      case ValidationResult::retry: {
        ++stats.messages_retried;
        // Only this relay's copy is refused. The copies that came while it
        // waited were never judged against their own relays: relays send a
        // message once, so dropping them with it would lose the message.
        auto [r, fresh] = retry.try_emplace(id);
        r->second.insert(p.source);
        if (fresh) {
          retry_order.emplace_back(now(), id);
          while (retry.size() > cfg.max_pending_validations && !retry_order.empty()) {
            retry.erase(retry_order.front().second);
            retry_order.pop_front();
          }
        }
        hand_over_next(id, std::move(p));
        break;
      }
    }
    // Any other verdict is the final one: later copies are duplicates.
    if (result != ValidationResult::retry) {
      if (auto r = retry.find(id); r != retry.end()) retry.erase(r);
    }
  }

  void handle_control(const std::string& src, const pb::ControlMessage& c, pb::RPC& reply, pb::RPC& served) {
    PeerState& ps = peers.at(src);
    double sc = score_of(src);
    TimePoint t = now();

    if (sc >= cfg.thresholds.gossip_threshold) {
      std::vector<std::string> want;
      std::set<std::string> wanted;
      for (const auto& ih : c.ihave()) {
        if (++ps.ihave_received > cfg.max_ihave_messages) break;
        if (ps.iasked >= cfg.max_ihave_length) break;
        if (!mesh.contains(ih.topic_id())) continue;
        for (const auto& id : ih.message_ids()) {
          if (wanted.contains(id)) continue;
          if (auto form = seen_as(id)) {
            learn_id_form(ps, *form);
            continue;
          }
          wanted.insert(id);
          want.push_back(id);
        }
      }
      if (!want.empty()) {
        size_t room = cfg.max_ihave_length - ps.iasked;
        want = pick(want, room);
        ps.iasked += want.size();
        stats.iwant_ids_asked += want.size();
        auto* iw = reply.mutable_control()->add_iwant();
        for (const auto& id : want) iw->add_message_ids(id);
        // Track one promise per IHAVE round: a peer that advertises ids it
        // then does not deliver gets a behaviour penalty. The message that
        // comes keeps it, under whatever name the peer gave it.
        const std::string& probe = want[std::uniform_int_distribution<size_t>(0, want.size() - 1)(rng)];
        promises[canonical_of(probe)].try_emplace(src, t + cfg.iwant_followup_time);
      }

      std::set<std::string> asked;
      for (const auto& iw : c.iwant()) {
        for (const auto& id : iw.message_ids()) {
          if (!asked.insert(id).second) continue;
          for (const auto& r : readings(id, authors)) {
            auto [msg, count] = mcache.get_for_peer(r.canonical, src);
            if (!msg) continue;
            learn_id_form(ps, r.form);
            if (count <= cfg.gossip_retransmission) {
              *served.add_publish() = *msg;
              ++stats.iwant_messages_served;
            }
            break;
          }
        }
      }
    }

    for (const auto& g : c.graft()) {
      const std::string& topic = g.topic_id();
      // gossipsub v1.1: GRAFTs for topics we are not in are ignored, so they
      // cannot make us spend a PRUNE each.
      auto mt = mesh.find(topic);
      if (mt == mesh.end()) continue;
      if (mt->second.contains(src)) continue;
      if (direct.contains(src)) {
        // Peering agreements are reciprocal: a direct peer grafting us is
        // misconfigured, not hostile.
        kLog.warn("gossipsub: GRAFT on {} from direct peer {} refused", topic, ps.id);
        *reply.mutable_control()->add_prune() = make_prune(topic, src, false, cfg.prune_backoff);
        continue;
      }
      if (backed_off(topic, src, false)) {
        score.add_penalty(src, 1);
        // Grafting right after our PRUNE is a flood, not a clock skew.
        const auto& b = backoff[topic][src];
        if (b.our_prune && t < *b.our_prune + cfg.graft_flood_threshold) score.add_penalty(src, 1);
        *reply.mutable_control()->add_prune() = make_prune(topic, src, false, cfg.prune_backoff);
        continue;
      }
      if (sc < 0) {
        *reply.mutable_control()->add_prune() = make_prune(topic, src, false, cfg.prune_backoff);
        continue;
      }
      if (mt->second.size() >= cfg.mesh_n_high && !ps.outbound) {
        *reply.mutable_control()->add_prune() = make_prune(topic, src, true, cfg.prune_backoff);
        continue;
      }
      mt->second.insert(src);
      score.graft(src, topic, t);
    }

    for (const auto& p : c.prune()) {
      const std::string& topic = p.topic_id();
      // Backoffs are kept only for our own topics, so PRUNEs naming made-up
      // topics cannot grow the table.
      if (!mesh.contains(topic) && !fanout.contains(topic)) continue;
      if (auto mt = mesh.find(topic); mt != mesh.end() && mt->second.erase(src)) score.prune(src, topic, t);
      Duration d = cfg.prune_backoff;
      if (p.has_backoff()) {
        d = std::max<Duration>(std::chrono::seconds(std::min(p.backoff(), kMaxBackoffSecs)), cfg.min_prune_backoff);
      }
      add_backoff(topic, src, d, false);
      if (ps.protocol == PeerProtocol::meshsub_v11 && p.peers_size() > 0 &&
          sc >= cfg.thresholds.accept_px_threshold) {
        PeerExchangeEvent ev{ps.id, topic, {}, {}};
        for (const auto& info : p.peers()) {
          if (ev.peers.size() >= cfg.prune_peers) break;
          auto id = PeerId::from_bytes(base::as_bytes(info.peer_id()));
          if (!id || *id == local || peers.contains(info.peer_id())) continue;
          if (info.has_signed_peer_record()) {
            // An address a third party merely claims could point our dial
            // anywhere; only the peer's own signature makes it usable.
            auto rec = PeerRecord::open(base::as_bytes(info.signed_peer_record()));
            if (!rec || rec->peer_id != *id) {
              ++stats.bad_peer_records;
              kLog.debug("gossipsub: PRUNE from {} offers {} with a bad peer record: {}", ps.id, *id,
                         rec ? std::string("record of another peer") : rec.error().to_string());
              continue;
            }
            keep_record(info.peer_id(), rec->seq, base::as_bytes(info.signed_peer_record()));
            ev.addresses[*id] = std::move(rec->addresses);
          }
          ev.peers.push_back(std::move(*id));
        }
        if (!ev.peers.empty()) emit(src, ps.id, std::move(ev));
      }
    }
  }

  void heartbeat() {
    TimePoint t = now();
    ++ticks;
    for (auto& [k, ps] : peers) {
      ps.ihave_received = 0;
      ps.iasked = 0;
    }
    for (auto it = promises.begin(); it != promises.end();) {
      for (auto p = it->second.begin(); p != it->second.end();) {
        if (p->second <= t) {
          score.add_penalty(p->first, 1);
          ++stats.broken_promises;
          p = it->second.erase(p);
        } else {
          ++p;
        }
      }
      it = it->second.empty() ? promises.erase(it) : std::next(it);
    }
    score.refresh(t);
    for (auto it = backoff.begin(); it != backoff.end();) {
      std::erase_if(it->second, [&](const auto& e) { return e.second.expire + cfg.heartbeat_interval <= t; });
      it = it->second.empty() ? backoff.erase(it) : std::next(it);
    }

    std::map<std::string, pb::ControlMessage> ctl;
    auto mesh_ok = [&](const TopicId& topic) {
      return [this, &topic](const std::string& p) { return !backed_off(topic, p, true) && score_of(p) >= 0; };
    };
    for (auto& [topic, m] : mesh) {
      for (auto it = m.begin(); it != m.end();) {
        if (score_of(*it) < 0) {
          score.prune(*it, topic, t);
          *ctl[*it].add_prune() = make_prune(topic, *it, false, cfg.prune_backoff);
          it = m.erase(it);
        } else {
          ++it;
        }
      }
      if (m.size() < cfg.mesh_n_low) {
        for (const auto& p : pick(candidates(topic, m, mesh_ok(topic)), cfg.mesh_n - m.size())) {
          graft_peer(topic, p, ctl);
        }
      }
      if (m.size() > cfg.mesh_n_high) {
        std::vector<std::string> ranked(m.begin(), m.end());
        std::shuffle(ranked.begin(), ranked.end(), rng);
        std::stable_sort(ranked.begin(), ranked.end(),
                         [&](const auto& a, const auto& b) { return score_of(a) > score_of(b); });
        size_t keep_by_score = std::min(cfg.retain_scores, ranked.size());
        std::shuffle(ranked.begin() + static_cast<ptrdiff_t>(keep_by_score), ranked.end(), rng);
        size_t d = cfg.mesh_n;
        auto outbound = [&](const std::string& p) { return peers.at(p).outbound; };
        size_t out_kept = static_cast<size_t>(std::count_if(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(d), outbound));
        // Keep D_out outbound peers: swap outbound peers from the pruned tail
        // in for the lowest ranked inbound peers of the kept head.
        for (size_t tail = d; tail < ranked.size() && out_kept < cfg.mesh_outbound_min; ++tail) {
          if (!outbound(ranked[tail])) continue;
          for (size_t h = d; h-- > 0;) {
            if (!outbound(ranked[h])) {
              std::swap(ranked[h], ranked[tail]);
              ++out_kept;
              break;
            }
          }
        }
        for (size_t i = d; i < ranked.size(); ++i) {
          m.erase(ranked[i]);
          score.prune(ranked[i], topic, t);
          *ctl[ranked[i]].add_prune() = make_prune(topic, ranked[i], true, cfg.prune_backoff);
        }
      }
      if (m.size() >= cfg.mesh_n_low) {
        size_t out = static_cast<size_t>(std::count_if(m.begin(), m.end(), [&](const auto& p) { return peers.at(p).outbound; }));
        if (out < cfg.mesh_outbound_min) {
          auto ok = mesh_ok(topic);
          auto cands = candidates(topic, m, [&](const std::string& p) { return peers.at(p).outbound && ok(p); });
          for (const auto& p : pick(cands, cfg.mesh_outbound_min - out)) graft_peer(topic, p, ctl);
        }
      }
      if (cfg.opportunistic_graft_ticks > 0 && ticks % cfg.opportunistic_graft_ticks == 0 && m.size() > 1) {
        std::vector<double> scores;
        for (const auto& p : m) scores.push_back(score_of(p));
        std::sort(scores.begin(), scores.end());
        double median = scores[scores.size() / 2];
        if (median < cfg.thresholds.opportunistic_graft_threshold) {
          auto ok = mesh_ok(topic);
          auto cands = candidates(topic, m, [&](const std::string& p) { return ok(p) && score_of(p) > median; });
          for (const auto& p : pick(cands, cfg.opportunistic_graft_peers)) graft_peer(topic, p, ctl);
        }
      }
      emit_gossip(topic, m, ctl);
    }

    for (auto it = fanout_last_pub.begin(); it != fanout_last_pub.end();) {
      if (it->second + cfg.fanout_ttl < t) {
        fanout.erase(it->first);
        it = fanout_last_pub.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [topic, f] : fanout) {
      auto tp = topic_peers.find(topic);
      std::erase_if(f, [&](const std::string& p) {
        return tp == topic_peers.end() || !tp->second.contains(p) ||
               score_of(p) < cfg.thresholds.publish_threshold;
      });
      if (f.size() < cfg.mesh_n) {
        auto cands = candidates(topic, f, [&](const std::string& p) {
          return score_of(p) >= cfg.thresholds.publish_threshold;
        });
        for (const auto& p : pick(cands, cfg.mesh_n - f.size())) f.insert(p);
      }
      emit_gossip(topic, f, ctl);
    }
    send_controls(ctl);

    mcache.shift();
    while (!seen_order.empty() && seen_order.front().first + cfg.seen_ttl <= t) {
      const auto& [marked, id] = seen_order.front();
      // A forgotten id may have been marked again since, with an entry of its own.
      if (auto it = seen.find(id); it != seen.end() && it->second == marked) {
        seen.erase(it);
        authors.remove(author_of(id));
      }
      seen_order.pop_front();
    }
    expire_pending(t);
    while (!rejected_order.empty() && rejected_order.front().first + cfg.seen_ttl <= t) {
      rejected.erase(rejected_order.front().second);
      rejected_order.pop_front();
    }
    while (!retry_order.empty() && retry_order.front().first + cfg.seen_ttl <= t) {
      retry.erase(retry_order.front().second);
      retry_order.pop_front();
    }
  }
};

GossipsubRouter::GossipsubRouter(Keypair keypair, GossipsubConfig config, ClockFn clock)
    : s_(std::make_unique<State>(std::move(keypair), std::move(config), std::move(clock))) {}

GossipsubRouter::~GossipsubRouter() = default;

const PeerId& GossipsubRouter::local_peer_id() const { return s_->local; }
const GossipsubConfig& GossipsubRouter::config() const { return s_->cfg; }

void GossipsubRouter::add_peer(const PeerId& peer, PeerProtocol protocol, bool outbound, std::string ip) {
  std::string k = key_of(peer);
  if (k == s_->local_key) return;
  auto [it, fresh] = s_->peers.try_emplace(k, peer);
  if (!fresh) {
    it->second.outbound = it->second.outbound || outbound;
    return;
  }
  it->second.protocol = protocol;
  it->second.outbound = outbound;
  it->second.ip = ip;
  if (protocol == PeerProtocol::floodsub) s_->floodsub.insert(k);
  s_->score.add_peer(k, ip, s_->now());
  s_->send_subscriptions(k);
}

void GossipsubRouter::announce_subscriptions(const PeerId& peer) {
  std::string k = key_of(peer);
  if (s_->peers.contains(k)) s_->send_subscriptions(k);
}

void GossipsubRouter::remove_peer(const PeerId& peer) {
  std::string k = key_of(peer);
  auto it = s_->peers.find(k);
  if (it == s_->peers.end()) return;
  while (!it->second.topics.empty()) s_->drop_subscription(it->second, k, *it->second.topics.begin());
  for (auto& [topic, m] : s_->mesh) m.erase(k);
  for (auto& [topic, f] : s_->fanout) f.erase(k);
  s_->score.remove_peer(k, s_->now());
  s_->floodsub.erase(k);
  // Its messages still go to the application; its subscriptions are gone with it.
  if (auto o = s_->outboxes.find(k); o != s_->outboxes.end()) {
    o->second.topics.clear();
    o->second.topic_at.clear();
  }
  s_->peers.erase(it);
}

bool GossipsubRouter::has_peer(const PeerId& peer) const { return s_->peers.contains(key_of(peer)); }

base::Status GossipsubRouter::handle_rpc(const PeerId& peer, base::ByteView frame) {
  State& s = *s_;
  std::string k = key_of(peer);
  auto it = s.peers.find(k);
  if (it == s.peers.end()) return base::fail("gossipsub RPC from a peer that was not added");
  if (frame.size() > s.cfg.max_transmit_size) {
    handle_oversized_frame(peer);
    return base::fail("gossipsub RPC larger than " + std::to_string(s.cfg.max_transmit_size) + " bytes");
  }
  if (!s.direct.contains(k) && s.score_of(k) < s.cfg.thresholds.graylist_threshold) {
    ++s.stats.graylisted_rpcs;
    return {};
  }
  pb::RPC rpc;
  if (!rpc.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) {
    ++s.stats.malformed_frames;
    s.score.add_penalty(k, 1);
    return base::fail("malformed gossipsub RPC");
  }
  PeerState& ps = it->second;
  std::map<std::string, pb::ControlMessage> ctl;
  // An RPC's subscription entries count by their outcome per topic: a topic
  // joined and left again within one RPC changes nothing, however many
  // entries say so (a churning peer packs thousands into a frame), and each
  // topic costs one change whatever the number of its entries.
  std::vector<std::pair<std::string_view, bool>> changes;  // in the order the topics first came
  std::unordered_map<std::string_view, size_t> change_of;
  for (const auto& sub : rpc.subscriptions()) {
    auto [at, fresh] = change_of.try_emplace(sub.topic_id(), changes.size());
    if (fresh) {
      changes.emplace_back(sub.topic_id(), sub.subscribe());
    } else {
      changes[at->second].second = sub.subscribe();
    }
  }
  for (const auto& [topic_name, subscribe] : changes) {
    const TopicId topic(topic_name);
    if (subscribe) {
      if (!s.add_subscription(ps, k, topic)) continue;
      s.subscription_changed(k, ps.id, topic, true);
      // Join a thin mesh at once rather than a heartbeat (10 s) later.
      if (auto mt = s.mesh.find(topic); mt != s.mesh.end() && mt->second.size() < s.cfg.mesh_n_low &&
                                        !mt->second.contains(k) && !s.floods_to(k) &&
                                        !s.backed_off(topic, k, true) &&
                                        s.score_of(k) >= 0) {
        s.graft_peer(topic, k, ctl);
      }
    } else {
      if (!s.drop_subscription(ps, k, topic)) continue;
      if (auto mt = s.mesh.find(topic); mt != s.mesh.end() && mt->second.erase(k)) s.score.prune(k, topic, s.now());
      if (auto ft = s.fanout.find(topic); ft != s.fanout.end()) ft->second.erase(k);
      s.subscription_changed(k, ps.id, topic, false);
    }
  }
  for (const auto& m : rpc.publish()) s.handle_message(k, m);
  pb::RPC reply, served;
  // floodsub has no control messages; whatever such a peer sends there is not ours to heed.
  if (rpc.has_control() && ps.protocol != PeerProtocol::floodsub) s.handle_control(k, rpc.control(), reply, served);
  for (auto& [p, c] : ctl) {
    if (p == k) {
      reply.mutable_control()->MergeFrom(c);
    } else {
      pb::RPC r;
      *r.mutable_control() = std::move(c);
      s.send(p, r, true);
    }
  }
  if (reply.ByteSizeLong() > 0) s.send(k, reply, true);
  if (served.publish_size() > 0) s.send(k, served, false);
  return {};
}

void GossipsubRouter::handle_oversized_frame(const PeerId& peer) {
  std::string k = key_of(peer);
  ++s_->stats.malformed_frames;
  s_->score.add_penalty(k, 1);
}

base::Result<bool> GossipsubRouter::subscribe(const TopicId& topic) {
  State& s = *s_;
  if (s.mesh.contains(topic)) return false;
  for (const auto& [k, ps] : s.peers) {
    pb::RPC rpc;
    auto* sub = rpc.add_subscriptions();
    sub->set_subscribe(true);
    sub->set_topic_id(topic);
    s.send(k, rpc, true);
  }
  std::set<std::string> chosen;
  auto ok = [&](const std::string& p) { return !s.backed_off(topic, p, true) && s.score_of(p) >= 0; };
  if (auto f = s.fanout.find(topic); f != s.fanout.end()) {
    for (const auto& p : f->second) {
      if (ok(p) && chosen.size() < s.cfg.mesh_n) chosen.insert(p);
    }
    s.fanout.erase(f);
    s.fanout_last_pub.erase(topic);
  }
  s.mesh[topic];
  std::map<std::string, pb::ControlMessage> ctl;
  if (chosen.size() < s.cfg.mesh_n) {
    for (const auto& p : s.pick(s.candidates(topic, chosen, ok), s.cfg.mesh_n - chosen.size())) chosen.insert(p);
  }
  for (const auto& p : chosen) s.graft_peer(topic, p, ctl);
  s.send_controls(ctl);
  return true;
}

bool GossipsubRouter::unsubscribe(const TopicId& topic) {
  State& s = *s_;
  auto mt = s.mesh.find(topic);
  if (mt == s.mesh.end()) return false;
  std::map<std::string, pb::ControlMessage> ctl;
  for (const auto& p : mt->second) {
    s.score.prune(p, topic, s.now());
    *ctl[p].add_prune() = s.make_prune(topic, p, true, s.cfg.unsubscribe_backoff);
  }
  s.mesh.erase(mt);
  s.send_controls(ctl);
  for (const auto& [k, ps] : s.peers) {
    pb::RPC rpc;
    auto* sub = rpc.add_subscriptions();
    sub->set_subscribe(false);
    sub->set_topic_id(topic);
    s.send(k, rpc, true);
  }
  return true;
}

base::Result<MessageId> GossipsubRouter::publish(const TopicId& topic, base::ByteView data) {
  State& s = *s_;
  pb::Message m;
  m.set_from(s.local_key);
  m.set_data(std::string(data.begin(), data.end()));
  uint64_t seq = ++s.seqno;
  std::string seq_bytes(8, '\0');
  for (int i = 7; i >= 0; --i, seq >>= 8) seq_bytes[static_cast<size_t>(i)] = static_cast<char>(seq & 0xff);
  m.set_seqno(seq_bytes);
  m.set_topic(topic);
  sign_message(s.keypair, m);
  pb::RPC rpc;
  *rpc.add_publish() = m;
  if (rpc.ByteSizeLong() > s.cfg.max_transmit_size) return std::unexpected(publish_error(PublishError::MessageTooLarge));
  std::string id = message_id(m);
  if (s.is_seen(id)) return std::unexpected(publish_error(PublishError::Duplicate));

  std::set<std::string> to;
  const double thr = s.cfg.thresholds.publish_threshold;
  if (s.cfg.flood_publish) {
    if (auto tp = s.topic_peers.find(topic); tp != s.topic_peers.end()) {
      for (const auto& p : tp->second) {
        if (s.floods_to(p) || s.score_of(p) >= thr) to.insert(p);
      }
    }
  } else if (auto mt = s.mesh.find(topic); mt != s.mesh.end()) {
    // A thin mesh is topped up from the topic's other peers for this message.
    to = mt->second;
    if (to.size() < s.cfg.mesh_n) {
      auto cands = s.candidates(topic, to, [&](const std::string& p) { return s.score_of(p) >= thr; });
      for (const auto& p : s.pick(cands, s.cfg.mesh_n - to.size())) to.insert(p);
    }
  } else {
    auto& f = s.fanout[topic];
    if (f.empty()) {
      auto cands = s.candidates(topic, f, [&](const std::string& p) { return s.score_of(p) >= thr; });
      for (const auto& p : s.pick(cands, s.cfg.mesh_n)) f.insert(p);
    }
    to = f;
    if (f.empty()) s.fanout.erase(topic);
  }
  for (auto& p : s.direct_in(topic)) to.insert(std::move(p));
  if (to.empty()) return std::unexpected(publish_error(PublishError::InsufficientPeers));
  if (!s.cfg.flood_publish && !s.mesh.contains(topic)) s.fanout_last_pub[topic] = s.now();

  s.mark_seen(id);
  s.cache(id, m, s.local_key);
  std::string frame = rpc.SerializeAsString();
  for (const auto& p : to) s.enqueue(p, bytes_of(frame), true);
  return bytes_of(id);
}

void GossipsubRouter::set_application_score(const PeerId& peer, double score) {
  s_->score.set_app_score(key_of(peer), score);
}

void GossipsubRouter::report_validation_result(const MessageId& id, const PeerId& propagation_source,
                                               ValidationResult result) {
  s_->report(std::string(id.begin(), id.end()), key_of(propagation_source), result);
}

size_t GossipsubRouter::pending_validations() const { return s_->pending.size(); }

base::Status GossipsubRouter::add_peer_record(base::ByteView envelope) {
  auto rec = PeerRecord::open(envelope);
  if (!rec) return std::unexpected(base::Error("peer record refused", std::move(rec.error())));
  s_->keep_record(key_of(rec->peer_id), rec->seq, envelope);
  return {};
}

std::optional<base::Bytes> GossipsubRouter::peer_record(const PeerId& peer) const {
  auto it = s_->records.find(key_of(peer));
  if (it == s_->records.end()) return std::nullopt;
  return it->second.envelope;
}

void GossipsubRouter::heartbeat() { s_->heartbeat(); }

std::optional<GossipsubEvent> GossipsubRouter::next_event() { return s_->next_event(); }

std::optional<base::Bytes> GossipsubRouter::next_frame(const PeerId& peer) {
  auto it = s_->peers.find(key_of(peer));
  if (it == s_->peers.end() || it->second.queue.empty()) return std::nullopt;
  base::Bytes f = std::move(it->second.queue.front());
  it->second.queue.pop_front();
  it->second.queued_bytes -= f.size();
  return f;
}

size_t GossipsubRouter::queued_frames(const PeerId& peer) const {
  auto it = s_->peers.find(key_of(peer));
  return it == s_->peers.end() ? 0 : it->second.queue.size();
}

void GossipsubRouter::set_frame_listener(std::function<void(const PeerId&)> listener) {
  s_->listener = std::move(listener);
}

double GossipsubRouter::score(const PeerId& peer) const { return s_->score_of(key_of(peer)); }


std::vector<PeerId> GossipsubRouter::mesh_peers(const TopicId& topic) const { return s_->ids_of(s_->mesh, topic); }
std::vector<PeerId> GossipsubRouter::fanout_peers(const TopicId& topic) const { return s_->ids_of(s_->fanout, topic); }
std::vector<PeerId> GossipsubRouter::topic_peers(const TopicId& topic) const {
  return s_->ids_of(s_->topic_peers, topic);
}

std::vector<TopicId> GossipsubRouter::subscriptions() const {
  std::vector<TopicId> out;
  for (const auto& [t, m] : s_->mesh) out.push_back(t);
  return out;
}

bool GossipsubRouter::in_backoff(const TopicId& topic, const PeerId& peer) const {
  return s_->backed_off(topic, key_of(peer), false);
}

bool GossipsubRouter::is_direct(const PeerId& peer) const { return s_->direct.contains(key_of(peer)); }

bool GossipsubRouter::shares_topic(const PeerId& peer) const {
  auto it = s_->peers.find(key_of(peer));
  if (it == s_->peers.end()) return false;
  // Our own topics are few; a peer's may be many.
  for (const auto* table : {&s_->mesh, &s_->fanout}) {
    for (const auto& [t, members] : *table) {
      if (it->second.topics.contains(t)) return true;
    }
  }
  return false;
}

uint64_t GossipsubRouter::messages_from(const PeerId& peer) const {
  auto it = s_->peers.find(key_of(peer));
  return it == s_->peers.end() ? 0 : it->second.messages;
}

const GossipsubStats& GossipsubRouter::stats() const { return s_->stats; }

uint64_t GossipsubRouter::frames_dropped(const PeerId& peer) const {
  auto it = s_->peers.find(key_of(peer));
  return it == s_->peers.end() ? 0 : it->second.dropped;
}

}  // namespace p2p::gossipsub
