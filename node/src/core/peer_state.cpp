/*
 * Tracks remote agents in a bounded table and decides whether a nonce is new or a replay.
 * Recording methods go through entry(), which may evict another agent to make room, while lookups
 * insert nothing. Nonce marks live in separate maps that eviction does not touch, and entry()
 * reads them back to seed a returning agent's windows. A caller asks nonce_fresh() first and
 * records with an update method only after accepting the envelope.
 */
#include "core/peer_state.hpp"

#include <cstring>
#include <random>

namespace node {

namespace {

// Drawn once per process and then fixed, since a key that changed would make existing map entries
// unfindable.
uint64_t hash_key() {
  static const uint64_t key = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return key;
}

uint64_t mix(uint64_t x) {
  // splitmix64 finaliser
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

// Chains the id's four 8-byte words through mix(), so their order matters too. The loop relies on
// the id length being a multiple of 8; otherwise the last memcpy would read past the end.
size_t AgentIdHash::operator()(const AgentId& id) const noexcept {
  uint64_t h = hash_key();
  for (size_t i = 0; i < id.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, id.data() + i, 8);
    h = mix(h ^ w);
  }
  return static_cast<size_t>(h);
}

// With highest_ 10, nonce 7 is 3 back and is looked up in bit 2. Nonce 0 is never fresh, because
// an empty window already has highest_ 0.
bool NonceWindow::fresh(uint64_t nonce) const {
  if (nonce > highest_) return true;
  if (nonce == highest_) return false;
  uint64_t back = highest_ - nonce;  // 1 ..
  if (back > kReorderWindow) return false;
  return !below_.test(back - 1);
}

NonceWindow NonceWindow::above(uint64_t mark) {
  NonceWindow w;
  w.highest_ = mark;
  // A zero mark means nothing is on record, so the window stays open for reordered nonces; any
  // other mark sets all bits, so everything below it counts as seen.
  if (mark != 0) w.below_.set();
  return w;
}

void NonceWindow::mark(uint64_t nonce) {
  if (nonce > highest_) {
    // Moving from 10 to 13 shifts the bits by 3, and the old highest, 10, lands in bit 2. A jump
    // beyond the window leaves no earlier nonce inside it.
    uint64_t shift = nonce - highest_;
    if (shift > kReorderWindow) {
      below_.reset();
    } else {
      below_ <<= shift;
    }
    // The old highest nonce now sits `shift` below the new one.
    if (highest_ != 0 && shift <= kReorderWindow) below_.set(shift - 1);
    highest_ = nonce;
    return;
  }
  if (nonce == highest_) return;
  uint64_t back = highest_ - nonce;
  if (back <= kReorderWindow) below_.set(back - 1);
}

PeerState& PeerStateMap::entry(const AgentId& agent) {
  if (auto it = peers_.find(agent); it != peers_.end()) return it->second;
  if (peers_.size() >= kMaxPeers) {
    // The victim is whichever entry the map iterates first, not the oldest or least active.
    auto victim = peers_.begin();
    if (victim->second.peer_id) {
      auto rev = peer_to_agent_.find(*victim->second.peer_id);
      // The peer may since have been bound to another agent, whose reverse entry must survive this
      // eviction.
      if (rev != peer_to_agent_.end() && rev->second == victim->first) peer_to_agent_.erase(rev);
    }
    peers_.erase(victim);
  }
  PeerState& s = peers_[agent];
  s.nonces = NonceWindow::above(high_water_mark(agent, NonceClass::other));
  s.beacon_nonces = NonceWindow::above(high_water_mark(agent, NonceClass::beacon));
  return s;
}

const PeerState* PeerStateMap::find(const AgentId& agent) const {
  auto it = peers_.find(agent);
  return it == peers_.end() ? nullptr : &it->second;
}

uint64_t PeerStateMap::last_nonce(const AgentId& agent) const { return highest(agent, NonceClass::other); }
uint64_t PeerStateMap::last_beacon_nonce(const AgentId& agent) const { return highest(agent, NonceClass::beacon); }

uint64_t PeerStateMap::high_water_mark(const AgentId& agent, NonceClass cls) const {
  const auto& marks = high_water(cls).marks;
  auto it = marks.find(agent);
  return it == marks.end() ? 0 : it->second.nonce;
}

// Takes the larger of the two sources because either can lag: a re-created entry starts with
// last_nonce 0, and a swept mark reads as 0 while the entry may still hold its nonce.
uint64_t PeerStateMap::highest(const AgentId& agent, NonceClass cls) const {
  uint64_t mark = high_water_mark(agent, cls);
  if (const PeerState* s = find(agent)) {
    mark = std::max(mark, cls == NonceClass::beacon ? s->last_beacon_nonce : s->last_nonce);
  }
  return mark;
}

bool PeerStateMap::nonce_fresh(const AgentId& agent, NonceClass cls, uint64_t nonce) const {
  uint64_t mark = highest(agent, cls);
  if (nonce > mark) return true;
  const PeerState* s = find(agent);
  // Without an entry there is no window to tell a late nonce from a replay, so it is refused.
  if (s == nullptr) return false;
  const NonceWindow& w = cls == NonceClass::beacon ? s->beacon_nonces : s->nonces;
  return w.fresh(nonce);
}

void PeerStateMap::raise_high_water(NonceClass cls, const AgentId& agent, uint64_t nonce, uint64_t now_micros) {
  HighWaterMap& hw = high_water(cls);
  HighWater& m = hw.marks[agent];
  m.nonce = std::max(m.nonce, nonce);
  // Taking the maximum keeps a clock that stepped back from making the mark look older. It also
  // means the mark just raised cannot be swept below.
  m.accepted_micros = std::max(m.accepted_micros, now_micros);
  if (hw.marks.size() < hw.sweep_at) return;
  // A clock that went back sweeps nothing: a mark is dropped only once it
  // is provably older than the keep time.
  std::erase_if(hw.marks, [now_micros](const auto& kv) {
    return now_micros > kv.second.accepted_micros && now_micros - kv.second.accepted_micros > kHighWaterKeepMicros;
  });
  // If 600 marks survive, the next sweep waits for 1200; if 100 survive, the minimum of 1024
  // applies.
  hw.sweep_at = std::max(kMinSweepSize, 2 * hw.marks.size());
}

void PeerStateMap::update_nonce(const AgentId& agent, uint64_t nonce, uint64_t now_micros) {
  // entry() has to run before raise_high_water(). In the other order a new agent's window would be
  // seeded from this very nonce: after a first nonce of 5, a late 3 would be refused as seen.
  PeerState& s = entry(agent);
  s.nonces.mark(nonce);
  s.last_nonce = std::max(s.last_nonce, nonce);
  raise_high_water(NonceClass::other, agent, nonce, now_micros);
}

void PeerStateMap::update_beacon_nonce(const AgentId& agent, uint64_t nonce, uint64_t now_micros) {
  PeerState& s = entry(agent);
  s.beacon_nonces.mark(nonce);
  s.last_beacon_nonce = std::max(s.last_beacon_nonce, nonce);
  raise_high_water(NonceClass::beacon, agent, nonce, now_micros);
}

void PeerStateMap::set_verifying_key(const AgentId& agent, const p2p::ed25519::PublicKey& key) {
  entry(agent).verifying_key = key;
}

std::optional<p2p::ed25519::PublicKey> PeerStateMap::verifying_key(const AgentId& agent) const {
  const PeerState* s = find(agent);
  if (s == nullptr) return std::nullopt;
  return s->verifying_key;
}

void PeerStateMap::register_peer(const AgentId& agent, const p2p::PeerId& peer) {
  entry(agent).peer_id = peer;
  // A peer maps to one agent, so the latest registration wins the reverse entry, while an earlier
  // agent's own peer_id still names this peer.
  peer_to_agent_.insert_or_assign(peer, agent);
}

std::optional<p2p::PeerId> PeerStateMap::peer_id_for_agent(const AgentId& agent) const {
  const PeerState* s = find(agent);
  // An empty result covers both an unknown agent and a known one with no peer bound yet.
  if (s == nullptr) return std::nullopt;
  return s->peer_id;
}

std::optional<AgentId> PeerStateMap::agent_id_for_peer(const p2p::PeerId& peer) const {
  auto it = peer_to_agent_.find(peer);
  if (it == peer_to_agent_.end()) return std::nullopt;
  return it->second;
}

std::vector<AgentId> PeerStateMap::all_agent_ids() const {
  std::vector<AgentId> out;
  out.reserve(peers_.size());
  for (const auto& [id, _] : peers_) out.push_back(id);
  return out;
}

// Creates the entry when missing, and an older epoch arriving late never lowers the stored one.
void PeerStateMap::touch_epoch(const AgentId& agent, uint64_t epoch) {
  PeerState& s = entry(agent);
  s.last_active_epoch = std::max(s.last_active_epoch, epoch);
}

}  // namespace node
