// PeerStateMap: what the node knows of each agent it has heard from.
//
// One `PeerState` per agent id (its Ed25519 verifying key, the libp2p peer
// it is bound to, its nonce marks and last active epoch), a reverse map from
// peer id to agent, and per-agent high-water nonce marks that outlive the
// bounded table, so evicting an agent never lets its old envelopes pass again.
//
//   PeerStateMap peers;
//   if (peers.nonce_fresh(agent, NonceClass::other, env.nonce)) { ...validate... }
//   peers.update_nonce(agent, env.nonce, now_micros);
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "p2p/keys.hpp"
#include "p2p/peer_id.hpp"
#include "protocol/envelope.hpp"

namespace node {

using AgentId = std::array<uint8_t, 32>;

// A keyed hash: agent ids are public keys chosen by remote peers, so an
// unkeyed hash would let a peer grind keys into one bucket.
struct AgentIdHash {
  size_t operator()(const AgentId& id) const noexcept;
};

// BEACONs and all other envelopes are numbered from one counter at the
// sender but arrive by different paths and rates, so each class has its own
// marks.
enum class NonceClass { beacon, other };

// The nonces accepted from one sender in one class: the highest one and a
// bitmap of the kReorderWindow nonces below it. Envelopes of one sender can
// overtake each other (a bilateral DELIVER and the FEEDBACK gossiped after
// it), so an unseen nonce inside the window is still fresh; a seen one, or
// one below the window, is a replay.
class NonceWindow {
 public:
  static constexpr uint64_t kReorderWindow = 1024;

  NonceWindow() = default;
  // A window that refuses every nonce up to and including `mark`: the window
  // of an agent that returns after eviction, whose marks below the high-water
  // nonce are gone.
  static NonceWindow above(uint64_t mark);

  uint64_t highest() const { return highest_; }
  // True when `nonce` was not accepted before and is not below the window.
  bool fresh(uint64_t nonce) const;
  // Records `nonce` as accepted.
  void mark(uint64_t nonce);

 private:
  uint64_t highest_ = 0;
  // Bit i: nonce highest_ - 1 - i was accepted.
  std::bitset<kReorderWindow> below_;
};

struct PeerState {
  std::optional<p2p::ed25519::PublicKey> verifying_key;
  std::optional<p2p::PeerId> peer_id;
  uint64_t last_nonce = 0;
  uint64_t last_beacon_nonce = 0;
  uint64_t last_active_epoch = 0;
  NonceWindow nonces;
  NonceWindow beacon_nonces;
};

class PeerStateMap {
 public:
  static constexpr size_t kMaxPeers = 10000;
  // A high-water mark is kept while the agent's last accepted envelope (in
  // that class) is at most this old. Any envelope signed before that one
  // carries an older timestamp, so past twice the clock tolerance its replay
  // fails the clock check without the mark; throwaway keys then cost memory
  // only for as long as they could be replayed.
  static constexpr uint64_t kHighWaterKeepMicros = 2 * protocol::kTimestampToleranceSecs * 1'000'000;

  PeerStateMap() = default;

  // The agent's state, created when missing; a new agent beyond kMaxPeers
  // evicts another one (and its peer binding). A returning agent's reorder
  // windows start above its high-water marks.
  PeerState& entry(const AgentId& agent);

  // The highest nonce accepted from the agent in each class (eviction-proof).
  uint64_t last_nonce(const AgentId& agent) const;
  uint64_t last_beacon_nonce(const AgentId& agent) const;
  uint64_t highest(const AgentId& agent, NonceClass cls) const;

  // True when an envelope of this class with this nonce would be fresh.
  // Inserts nothing. After an eviction the window is gone and only nonces
  // above the high-water mark pass.
  bool nonce_fresh(const AgentId& agent, NonceClass cls, uint64_t nonce) const;

  // Record an accepted nonce; `now_micros` is the Unix time the envelope's
  // clock was checked against. Marks gone stale by then may be dropped.
  void update_nonce(const AgentId& agent, uint64_t nonce, uint64_t now_micros);
  void update_beacon_nonce(const AgentId& agent, uint64_t nonce, uint64_t now_micros);

  void set_verifying_key(const AgentId& agent, const p2p::ed25519::PublicKey& key);
  std::optional<p2p::ed25519::PublicKey> verifying_key(const AgentId& agent) const;

  // Binds the agent to a peer; an earlier peer of the same agent keeps its
  // reverse entry.
  void register_peer(const AgentId& agent, const p2p::PeerId& peer);
  std::optional<p2p::PeerId> peer_id_for_agent(const AgentId& agent) const;
  std::optional<AgentId> agent_id_for_peer(const p2p::PeerId& peer) const;

  std::vector<AgentId> all_agent_ids() const;
  void touch_epoch(const AgentId& agent, uint64_t epoch);

  const PeerState* find(const AgentId& agent) const;
  size_t size() const { return peers_.size(); }
  size_t reverse_size() const { return peer_to_agent_.size(); }
  size_t high_water_size(NonceClass cls) const { return high_water(cls).marks.size(); }

 private:
  struct HighWater {
    uint64_t nonce = 0;
    uint64_t accepted_micros = 0;  // when the last envelope of the class was accepted
  };
  // The marks of one class. Stale marks are swept when the map has doubled
  // since the last sweep, so the cost per update stays constant and the map
  // holds at most about twice the agents heard from within the keep time.
  struct HighWaterMap {
    std::unordered_map<AgentId, HighWater, AgentIdHash> marks;
    size_t sweep_at = kMinSweepSize;
  };
  static constexpr size_t kMinSweepSize = 1024;

  HighWaterMap& high_water(NonceClass cls) { return cls == NonceClass::beacon ? beacon_high_water_ : high_water_; }
  const HighWaterMap& high_water(NonceClass cls) const {
    return cls == NonceClass::beacon ? beacon_high_water_ : high_water_;
  }
  uint64_t high_water_mark(const AgentId& agent, NonceClass cls) const;
  void raise_high_water(NonceClass cls, const AgentId& agent, uint64_t nonce, uint64_t now_micros);

  std::unordered_map<AgentId, PeerState, AgentIdHash> peers_;
  HighWaterMap high_water_;
  HighWaterMap beacon_high_water_;
  std::unordered_map<p2p::PeerId, AgentId> peer_to_agent_;
};

}  // namespace node
