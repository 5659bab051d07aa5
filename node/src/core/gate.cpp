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
    if (auto ok = env.validate(mark, *key, now_micros); !ok) {
      return std::unexpected(refuse(Stage::beacon_validation, ok.error()));
    }
    peers.update_beacon_nonce(sender, env.nonce, now_micros);
    return {};
  }
  auto key = peers.verifying_key(sender);
  if (!key) return std::unexpected(Refusal{Stage::no_key, {}});
  uint64_t mark = validation_mark(peers, sender, NonceClass::other, env.nonce);
  if (auto ok = env.validate(mark, *key, now_micros); !ok) {
    return std::unexpected(refuse(Stage::validation, ok.error()));
  }
  peers.update_nonce(sender, env.nonce, now_micros);
  return {};
}

std::expected<void, Refusal> verify_bilateral(PeerStateMap& peers, const protocol::Envelope& env,
                                              uint64_t now_micros) {
  const AgentId& sender = env.sender;
  if (!valid_point(sender)) return std::unexpected(Refusal{Stage::sender_key, "invalid Ed25519 public key"});
  uint64_t mark = validation_mark(peers, sender, NonceClass::other, env.nonce);
  if (auto ok = env.validate(mark, sender, now_micros); !ok) {
    return std::unexpected(refuse(Stage::bilateral_validation, ok.error()));
  }
  peers.set_verifying_key(sender, sender);
  peers.update_nonce(sender, env.nonce, now_micros);
  return {};
}

p2p::PeerId peer_id_of_agent(const AgentId& agent) {
  return p2p::PeerId::from_public_key(p2p::PublicKey(agent));
}

}  // namespace node::gate
