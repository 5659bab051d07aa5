#include "core/gate.hpp"

#include <sodium.h>

#include <algorithm>

namespace node::gate {

namespace {

Refusal refuse(Stage stage, const protocol::ProtocolError& e) {
  return Refusal{stage, e.message(), std::holds_alternative<protocol::ProtocolError::NonceReplay>(e.variant())};
}

// The last-seen value to validate against: the sender's highest nonce, or
// just below this nonce when it is an unseen one inside the reorder window.
uint64_t validation_mark(const PeerStateMap& peers, const AgentId& agent, NonceClass cls, uint64_t nonce) {
  uint64_t mark = peers.highest(agent, cls);
  if (nonce <= mark && nonce > 0 && peers.nonce_fresh(agent, cls, nonce)) return nonce - 1;
  return mark;
}

// The checks of Envelope::validate that need no signature (version, nonce
// order, clock skew), with its errors, so that a replayed, stale or
// future-dated envelope costs no Ed25519 verify. validate() repeats them
// after the signature; they pass there.
std::optional<protocol::ProtocolError> cheap_checks(const protocol::Envelope& env, uint64_t mark, uint64_t now) {
  using protocol::ProtocolError;
  if (env.version != 1) return ProtocolError{ProtocolError::UnsupportedVersion{env.version}};
  if (env.nonce <= mark) return ProtocolError{ProtocolError::NonceReplay{env.nonce, mark}};
  uint64_t t = env.timestamp / 1'000'000;
  uint64_t n = now / 1'000'000;
  uint64_t delta = n > t ? n - t : t - n;
  if (delta > protocol::kTimestampToleranceSecs) {
    return ProtocolError{ProtocolError::TimestampOutOfTolerance{delta, protocol::kTimestampToleranceSecs}};
  }
  return std::nullopt;
}

// Cheap checks first, then the one signature verify of this envelope.
std::expected<void, protocol::ProtocolError> validate(const protocol::Envelope& env, uint64_t mark,
                                                      const p2p::ed25519::PublicKey& key, uint64_t now) {
  if (auto e = cheap_checks(env, mark, now)) return std::unexpected(std::move(*e));
  return env.validate(mark, key, now);
}

}  // namespace

bool valid_point(const std::array<uint8_t, 32>& key) { return crypto_core_ed25519_is_valid_point(key.data()) == 1; }

std::expected<protocol::Envelope, Refusal> admit(InboundRateLimiter& limiter, const p2p::PeerId& peer,
                                                 base::ByteView bytes,
                                                 InboundRateLimiter::Clock::time_point now, bool* untracked) {
  auto verdict = limiter.check(peer, now);
  if (verdict == InboundRateLimiter::Verdict::refuse) return std::unexpected(Refusal{Stage::rate, {}});
  if (untracked != nullptr) *untracked = verdict == InboundRateLimiter::Verdict::untracked;
  if (bytes.size() > kMaxEnvelopeSize) {
    return std::unexpected(refuse(Stage::size, protocol::ProtocolError::EnvelopeTooLarge{bytes.size(), kMaxEnvelopeSize}));
  }
  auto env = protocol::Envelope::from_cbor(bytes);
  if (!env) return std::unexpected(refuse(Stage::decode, env.error()));
  return std::move(*env);
}

std::optional<p2p::ed25519::PublicKey> extract_beacon_vk(const protocol::Envelope& env) {
  if (env.payload.size() < 64) return std::nullopt;
  p2p::ed25519::PublicKey key;
  std::copy_n(env.payload.begin() + 32, 32, key.begin());
  if (!std::equal(key.begin(), key.end(), env.sender.begin())) return std::nullopt;
  if (!valid_point(key)) return std::nullopt;
  return key;
}

std::expected<void, Refusal> verify_gossip(PeerStateMap& peers, const protocol::Envelope& env, uint64_t now_micros) {
  const AgentId& sender = env.sender;
  if (env.msg_type == protocol::MsgType::BEACON) {
    auto key = extract_beacon_vk(env);
    if (!key) return std::unexpected(Refusal{Stage::beacon_key, {}});
    uint64_t mark = validation_mark(peers, sender, NonceClass::beacon, env.nonce);
    if (auto ok = validate(env, mark, *key, now_micros); !ok) {
      return std::unexpected(refuse(Stage::beacon_validation, ok.error()));
    }
    peers.update_beacon_nonce(sender, env.nonce);
    return {};
  }
  auto key = peers.verifying_key(sender);
  if (!key) return std::unexpected(Refusal{Stage::no_key, {}});
  uint64_t mark = validation_mark(peers, sender, NonceClass::other, env.nonce);
  if (auto ok = validate(env, mark, *key, now_micros); !ok) {
    return std::unexpected(refuse(Stage::validation, ok.error()));
  }
  peers.update_nonce(sender, env.nonce);
  return {};
}

std::expected<void, Refusal> verify_bilateral(PeerStateMap& peers, const protocol::Envelope& env,
                                              uint64_t now_micros) {
  const AgentId& sender = env.sender;
  if (!valid_point(sender)) return std::unexpected(Refusal{Stage::sender_key, "invalid Ed25519 public key"});
  uint64_t mark = validation_mark(peers, sender, NonceClass::other, env.nonce);
  if (auto ok = validate(env, mark, sender, now_micros); !ok) {
    return std::unexpected(refuse(Stage::bilateral_validation, ok.error()));
  }
  peers.set_verifying_key(sender, sender);
  peers.update_nonce(sender, env.nonce);
  return {};
}

p2p::PeerId peer_id_of_agent(const AgentId& agent) {
  return p2p::PeerId::from_public_key(p2p::PublicKey(agent));
}

}  // namespace node::gate
