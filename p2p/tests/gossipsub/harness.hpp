// In-process gossipsub networks for tests: routers wired by hand, a clock
// moved by hand, and raw peers that speak RPCs directly to one router.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gossipsub/rpc.hpp"
#include "gossipsub/signing.hpp"
#include "p2p/gossipsub.hpp"

namespace p2p::gossipsub::testing {

// The node's topics, as the tests publish on them.
inline const std::string kBroadcastTopic = "/pellum/v1/broadcast";
inline const std::string kNotaryTopic = "/pellum/v1/notary";
inline const std::string kReputationTopic = "/pellum/v1/reputation";

inline bool contains(const std::vector<PeerId>& v, const PeerId& p) { return std::find(v.begin(), v.end(), p) != v.end(); }

// The function from fn() captures `this`, so a router sees each advance at once, and the clock
// must neither move in memory nor go before its routers. The fixtures declare it ahead of them for
// that reason.
struct ManualClock {
  // Starts an hour past the epoch, so going back by less than that still gives a time after it.
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  GossipsubRouter::ClockFn fn() {
    return [this] { return now; };
  }
  void advance(Duration d) { now += d; }
};

// A frame that does not parse marks the test as failed but does not stop it; the caller still gets
// an RPC, perhaps an incomplete one.
inline pb::RPC decode(const base::Bytes& frame) {
  pb::RPC rpc;
  EXPECT_TRUE(rpc.ParseFromArray(frame.data(), static_cast<int>(frame.size())));
  return rpc;
}

inline base::Bytes encode(const pb::RPC& rpc) {
  std::string s = rpc.SerializeAsString();
  return base::Bytes(s.begin(), s.end());
}

// A signed message as another node would publish it.
inline pb::Message signed_message(const Keypair& kp, const std::string& topic, const std::string& data, uint64_t seq) {
  pb::Message m;
  auto id = PeerId::from_public_key(kp.public_key());
  m.set_from(std::string(id.to_bytes().begin(), id.to_bytes().end()));
  m.set_data(data);
  std::string s(8, '\0');
  // Writes the number as eight bytes, highest first: 258 puts 2 in the last byte and 1 in the one
  // before, with zeros ahead.
  for (int i = 7; i >= 0; --i, seq >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(seq & 0xff);
  m.set_seqno(s);
  m.set_topic(topic);
  // Signed last, because a field changed afterwards would no longer match the signature.
  sign_message(kp, m);
  return m;
}

// A peer driven by the test: it sends RPCs to one router and reads what the
// router queued for it.
struct RawPeer {
  Keypair kp = Keypair::generate();
  // Derived from `kp`, which must stay declared above it, as members are initialised in that
  // order.
  PeerId id = PeerId::from_public_key(kp.public_key());

  // Takes the frames off the router's queue, so a second drain returns only what was queued since.
  std::vector<pb::RPC> drain(GossipsubRouter& r) {
    std::vector<pb::RPC> out;
    while (auto f = r.next_frame(id)) out.push_back(decode(*f));
    return out;
  }
  // The router handles the RPC before this returns, and the status is its answer to the frame.
  base::Status send(GossipsubRouter& r, const pb::RPC& rpc) { return r.handle_rpc(id, encode(rpc)); }
  base::Status subscribe(GossipsubRouter& r, const std::string& topic, bool on = true) {
    pb::RPC rpc;
    auto* s = rpc.add_subscriptions();
    s->set_subscribe(on);
    s->set_topic_id(topic);
    return send(r, rpc);
  }
  base::Status graft(GossipsubRouter& r, const std::string& topic) {
    pb::RPC rpc;
    rpc.mutable_control()->add_graft()->set_topic_id(topic);
    return send(r, rpc);
  }
  // The message goes out as given. Its author may be someone else, which makes this peer a relay.
  base::Status publish(GossipsubRouter& r, const pb::Message& m) {
    pb::RPC rpc;
    *rpc.add_publish() = m;
    return send(r, rpc);
  }
};

// Everything of one kind in a batch of RPCs.
inline std::vector<pb::Message> messages_in(const std::vector<pb::RPC>& rpcs) {
  std::vector<pb::Message> out;
  for (const auto& r : rpcs)
    for (const auto& m : r.publish()) out.push_back(m);
  return out;
}
// An RPC without a control part reads as an empty one in protobuf, so no has_control check is
// needed here or in the functions below.
inline std::vector<pb::ControlPrune> prunes_in(const std::vector<pb::RPC>& rpcs) {
  std::vector<pb::ControlPrune> out;
  for (const auto& r : rpcs)
    for (const auto& p : r.control().prune()) out.push_back(p);
  return out;
}
inline std::vector<pb::ControlGraft> grafts_in(const std::vector<pb::RPC>& rpcs) {
  std::vector<pb::ControlGraft> out;
  for (const auto& r : rpcs)
    for (const auto& g : r.control().graft()) out.push_back(g);
  return out;
}
inline std::vector<std::string> iwant_ids_in(const std::vector<pb::RPC>& rpcs) {
  std::vector<std::string> out;
  for (const auto& r : rpcs)
    for (const auto& w : r.control().iwant())
      for (const auto& id : w.message_ids()) out.push_back(id);
  return out;
}
// Ids from all topics and RPCs end up in one list, duplicates included.
inline std::vector<std::string> ihave_ids_in(const std::vector<pb::RPC>& rpcs) {
  std::vector<std::string> out;
  for (const auto& r : rpcs)
    for (const auto& h : r.control().ihave())
      for (const auto& id : h.message_ids()) out.push_back(id);
  return out;
}

// Routers joined by links; pump() carries frames until nothing moves.
// A link filter may drop frames (fault injection).
struct Network {
  ManualClock clock;
  std::vector<std::unique_ptr<GossipsubRouter>> nodes;
  // Holds both directions of each link. Being a set it is walked in a fixed order, which keeps
  // runs repeatable.
  std::set<std::pair<size_t, size_t>> links;
  std::function<bool(size_t from, size_t to, const pb::RPC&)> drop;  // true: lose the frame

  explicit Network(size_t n, GossipsubConfig cfg = {}) {
    for (size_t i = 0; i < n; ++i) {
      GossipsubConfig c = cfg;
      // Overrides the caller's seed: node 0 gets 1000, node 2 gets 1002, so nodes choose
      // differently but alike in each run.
      c.rng_seed = 1000 + i;
      nodes.push_back(std::make_unique<GossipsubRouter>(Keypair::generate(), c, clock.fn()));
    }
  }
  GossipsubRouter& operator[](size_t i) { return *nodes[i]; }
  const PeerId& id(size_t i) const { return nodes[i]->local_peer_id(); }

  // `a` dials `b`.
  void connect(size_t a, size_t b) {
    // Links and routers' peers have to change together, since pump carries frames along `links`
    // only.
    links.insert({a, b});
    links.insert({b, a});
    nodes[a]->add_peer(id(b), PeerProtocol::meshsub_v11, true, "127.0.0.1");
    nodes[b]->add_peer(id(a), PeerProtocol::meshsub_v11, false, "127.0.0.1");
  }
  void disconnect(size_t a, size_t b) {
    links.erase({a, b});
    links.erase({b, a});
    nodes[a]->remove_peer(id(b));
    nodes[b]->remove_peer(id(a));
  }
  void pump() {
    for (int round = 0; round < 1000; ++round) {
      bool moved = false;
      for (auto [a, b] : links) {
        while (auto f = nodes[a]->next_frame(id(b))) {
          moved = true;
          if (drop && drop(a, b, decode(*f))) continue;
          EXPECT_TRUE(nodes[b]->handle_rpc(id(a), *f).has_value());
        }
      }
      if (!moved) return;
    }
    ADD_FAILURE() << "network did not settle";
  }
  // Does not move the clock; the caller advances it first if time should pass. All routers beat
  // before any frame is carried, so none acts on another's new frames.
  void heartbeat_all() {
    for (auto& n : nodes) n->heartbeat();
    pump();
  }
  // Empties the node's event queue: events of other kinds are thrown away, so look for those
  // before calling this.
  std::vector<MessageEvent> messages(size_t i) {
    std::vector<MessageEvent> out;
    while (auto ev = nodes[i]->next_event()) {
      if (auto* m = std::get_if<MessageEvent>(&*ev)) out.push_back(std::move(*m));
    }
    return out;
  }
};

}  // namespace p2p::gossipsub::testing
