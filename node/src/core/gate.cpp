/*
 * Turns bytes from the mesh into an envelope the node may act on, or into a Refusal naming the
 * stage that stopped it. Bilateral requests go through admit and then verify_bilateral, while
 * gossip takes the single call judge_gossip, which checks the signature before the rate window.
 * Both paths read the nonce marks in PeerStateMap through validation_mark and write them only once
 * validation succeeds, so a refused envelope does not use up its nonce. After a restart the
 * restore functions refill those marks and must pick the same nonce classes as the two paths.
 */
#include "core/gate.hpp"

#include <sodium.h>

#include <algorithm>
#include <unordered_set>

#include "protocol/payload.hpp"

namespace node::gate {

namespace {

Refusal refuse(Stage stage, const protocol::ProtocolError& e) {
  // The replay flag comes from the error's type, not its text, so rewording a message cannot
  // change it.
  return Refusal{stage, e.message(), std::holds_alternative<protocol::ProtocolError::NonceReplay>(e.variant())};
}

// The last-seen value to validate against: the sender's highest nonce, or
// just below this nonce when it is an unseen one inside the reorder window.
uint64_t validation_mark(const PeerStateMap& peers, const AgentId& agent, NonceClass cls, uint64_t nonce) {
  uint64_t mark = peers.highest(agent, cls);
  // With a highest mark of 10, an unseen nonce 7 gets 6 and so stands just above its mark, while a
  // 7 already taken gets 10 and stays below it. The test for zero keeps nonce - 1 from wrapping to
  // the largest uint64_t.
  if (nonce <= mark && nonce > 0 && peers.nonce_fresh(agent, cls, nonce)) return nonce - 1;
  return mark;
}

}  // namespace

// libsodium also turns down non-canonical encodings and points of small order, not just bytes that
// are off the curve.
bool valid_point(const std::array<uint8_t, 32>& key) { return crypto_core_ed25519_is_valid_point(key.data()) == 1; }

// The forwarding peer's window; `untracked` is set when the table was full.
bool within_rate(InboundRateLimiter& limiter, const p2p::PeerId& peer, InboundRateLimiter::Clock::time_point now,
                 bool* untracked) {
  auto verdict = limiter.check(peer, now);
  if (untracked != nullptr) *untracked = verdict == InboundRateLimiter::Verdict::untracked;
  return verdict != InboundRateLimiter::Verdict::refuse;
}

std::expected<protocol::Envelope, Refusal> open(base::ByteView bytes) {
  using protocol::kMaxEnvelopeSize;
  // Checked before decoding, so the CBOR reader is not handed more than kMaxEnvelopeSize bytes.
  if (bytes.size() > kMaxEnvelopeSize) {
    return std::unexpected(refuse(Stage::size, protocol::ProtocolError::EnvelopeTooLarge{bytes.size(), kMaxEnvelopeSize}));
  }
  auto env = protocol::Envelope::from_cbor(bytes);
  if (!env) return std::unexpected(refuse(Stage::decode, env.error()));
  return std::move(*env);
}

std::expected<protocol::Envelope, Refusal> admit(InboundRateLimiter& limiter, const p2p::PeerId& peer,
                                                 base::ByteView bytes,
                                                 InboundRateLimiter::Clock::time_point now, bool* untracked) {
  if (!within_rate(limiter, peer, now, untracked)) return std::unexpected(Refusal{Stage::rate, {}});
  return open(bytes);
}

std::optional<p2p::ed25519::PublicKey> extract_beacon_vk(const protocol::Envelope& env) {
  auto key = protocol::BeaconPayload::key(env.payload);
  if (!key) return std::nullopt;
  if (*key != env.sender) return std::nullopt;
  if (!valid_point(*key)) return std::nullopt;
  return key;
}

GossipJudgement judge_gossip(InboundRateLimiter& limiter, PeerStateMap& peers, const p2p::PeerId& source,
                             base::ByteView bytes, InboundRateLimiter::Clock::time_point now, uint64_t now_micros,
                             bool* untracked) {
  GossipJudgement j;
  auto opened = open(bytes);
  if (!opened) {
    j.envelope = std::unexpected(std::move(opened.error()));
    return j;
  }
  const protocol::Envelope& env = *opened;
  j.sender = env.sender;
  const bool beacon = env.msg_type == protocol::MsgType::BEACON;
  const Stage validation = beacon ? Stage::beacon_validation : Stage::validation;
  if (!env.signature_valid(env.sender)) {
    j.envelope = std::unexpected(refuse(validation, protocol::ProtocolError::InvalidSignature{}));
    return j;
  }
  // Set before the remaining checks, so each refusal below still reports relay as true; a caller
  // that treats a full rate window differently has to look at the stage.
  j.relay = true;
  auto refused = [&](Refusal r) {
    j.envelope = std::unexpected(std::move(r));
    return j;
  };
  // The returns above leave `untracked` unwritten, so the caller must initialise it.
  if (!within_rate(limiter, source, now, untracked)) return refused(Refusal{Stage::rate, {}});

  // The key the envelope must verify under: a BEACON's own (which must be
  // the sender), else the one learnt for the sender. Both are the sender
  // field, whose signature passed above; a key that were not would be
  // verified again.
  const AgentId& sender = env.sender;
  std::optional<p2p::ed25519::PublicKey> key = beacon ? extract_beacon_vk(env) : peers.verifying_key(sender);
  if (!key) return refused(Refusal{beacon ? Stage::beacon_key : Stage::no_key, {}});
  NonceClass cls = beacon ? NonceClass::beacon : NonceClass::other;
  uint64_t mark = validation_mark(peers, sender, cls, env.nonce);
  auto ok = *key == sender ? env.validate_signed(mark, now_micros) : env.validate(mark, *key, now_micros);
  if (!ok) return refused(refuse(validation, ok.error()));
  if (beacon) {
    peers.update_beacon_nonce(sender, env.nonce, now_micros);
  } else {
    peers.update_nonce(sender, env.nonce, now_micros);
  }
  // Both env and sender refer into *opened, so this move has to come after their last use.
  j.envelope = std::move(*opened);
  return j;
}

std::expected<void, Refusal> verify_bilateral(PeerStateMap& peers, const protocol::Envelope& env,
                                              uint64_t now_micros) {
  const AgentId& sender = env.sender;
  if (!valid_point(sender)) return std::unexpected(Refusal{Stage::sender_key, "invalid Ed25519 public key"});
  // Bilateral envelopes, BEACONs included, share the class of non-BEACON gossip.
  uint64_t mark = validation_mark(peers, sender, NonceClass::other, env.nonce);
  if (auto ok = env.validate(mark, sender, now_micros); !ok) {
    return std::unexpected(refuse(Stage::bilateral_validation, ok.error()));
  }
  // The agent id is its own verifying key; storing it lets later gossip from this sender get past
  // the no_key stage.
  peers.set_verifying_key(sender, sender);
  peers.update_nonce(sender, env.nonce, now_micros);
  return {};
}

void record_activity(PeerStateMap& peers, ReputationTracker& reputation, const AgentId& sender, uint64_t epoch) {
  peers.touch_epoch(sender, epoch);
  reputation.record_activity(sender, epoch);
}

uint64_t replay_horizon(uint64_t now_micros) {
  constexpr uint64_t kBack = 3 * protocol::kTimestampToleranceSecs * 1'000'000;
  // With a tolerance of 10 s, kBack is 30,000,000: a clock at 50,000,000 gives 20,000,000, and one
  // at 30,000,000 or below gives 0 instead of wrapping.
  return now_micros > kBack ? now_micros - kBack : 0;
}

namespace {

// Marks one nonce again in its class and counts its sender once. The time
// the mark counts from is the envelope's own: it was taken within the clock
// tolerance of it.
struct MarkRestorer {
  PeerStateMap& peers;
  RestoredMarks out{};
  std::unordered_set<AgentId, AgentIdHash> senders{};

  void mark(const AgentId& sender, uint64_t nonce, uint64_t timestamp, bool beacon_class) {
    if (beacon_class) {
      peers.update_beacon_nonce(sender, nonce, timestamp);
    } else {
      peers.update_nonce(sender, nonce, timestamp);
    }
    // Three envelopes from two agents end as envelopes 3 and senders 2, since the set drops
    // repeats.
    senders.insert(sender);
    ++out.envelopes;
  }
  RestoredMarks done() {
    out.senders = senders.size();
    return out;
  }
};

}  // namespace

RestoredMarks restore_marks(PeerStateMap& peers, const AgentId& self, std::span<const LoggedEnvelope> taken) {
  MarkRestorer r{peers};
  for (const auto& [env, path] : taken) {
    // The sender is compared only when the path is unknown; a record known to have come by gossip
    // is marked even if it names this node.
    if (path == LogPath::sent || (path == LogPath::unknown && env.sender == self)) continue;
    // A BEACON logged as bilateral falls to the other class, matching the mark verify_bilateral
    // made for it.
    const bool beacon_class =
        env.msg_type == protocol::MsgType::BEACON && (path == LogPath::gossip || path == LogPath::unknown);
    r.mark(env.sender, env.nonce, env.timestamp, beacon_class);
  }
  return r.done();
}

RestoredMarks restore_unlogged_marks(PeerStateMap& peers, std::span<const UnloggedMark> taken) {
  MarkRestorer r{peers};
  for (const UnloggedMark& m : taken) r.mark(m.sender, m.nonce, m.timestamp, m.beacon_class);
  return r.done();
}

p2p::PeerId peer_id_of_agent(const AgentId& agent) {
  return p2p::PeerId::from_public_key(p2p::PublicKey(agent));
}

}  // namespace node::gate
