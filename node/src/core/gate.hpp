// The inbound gate: every envelope from the mesh passes these steps before
// the node acts on it.
//
// Shared steps: the forwarding peer's rate window, the size limit, CBOR
// decoding. Then the verifying key and validation, which differ by path:
//  - gossip: a BEACON carries its own key (and must name its sender); every
//    other type needs a key learnt earlier (BEACON, bilateral, identify);
//  - bilateral: the sender field is itself the key, stored only once the
//    envelope validated, so unverified requests never touch the peer table.
// Nonces are checked against a per-sender reorder window (see NonceWindow).
//
// Gossip has two answers: whether the mesh carries the message on, and
// whether this node takes the envelope. The first depends on the bytes alone
// (they fit, decode, and the signature verifies under the sender field), so
// that any honest relay, which forwards without knowing what we know, always
// passes it; the second is the whole gate.
//
//   auto env = gate::admit(limiter, peer, bytes, now);      // rate, size, decode
//   auto ok = gate::verify_bilateral(peers, *env, batch::now_micros());
//   auto g = gate::judge_gossip(limiter, peers, source, bytes, now, batch::now_micros());
//   report(g.relay ? accept : ignore); if (g.envelope) deliver(*g.envelope);
//   gate::record_activity(peers, reputation, env.sender, epoch);   // either path, once taken
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "base/hex.hpp"
#include "core/envelope_logger.hpp"
#include "core/peer_state.hpp"
#include "core/rate_limiter.hpp"
#include "core/reputation.hpp"
#include "p2p/keys.hpp"
#include "protocol/envelope.hpp"

namespace node::gate {

enum class Stage {
  rate,               // the forwarding peer is over its window
  size,               // more than protocol::kMaxEnvelopeSize bytes
  decode,             // not one CBOR envelope
  beacon_key,         // a BEACON without a usable key naming its sender
  beacon_validation,  // a BEACON that fails validation
  no_key,             // a gossip envelope from a sender whose key is unknown
  validation,         // a non-BEACON gossip envelope that fails validation
  sender_key,         // a bilateral sender field that is no Ed25519 key
  bilateral_validation,
};

struct Refusal {
  Stage stage;
  std::string text;     // the error's display text, empty where there is none
  bool replay = false;  // refused for its nonce alone (NonceReplay)
};

// Size and decoding.
std::expected<protocol::Envelope, Refusal> open(base::ByteView bytes);

// Rate, size and decoding. `untracked` is set when the rate table was full
// and the peer passed without being counted.
std::expected<protocol::Envelope, Refusal> admit(InboundRateLimiter& limiter, const p2p::PeerId& peer,
                                                 base::ByteView bytes,
                                                 InboundRateLimiter::Clock::time_point now,
                                                 bool* untracked = nullptr);

// The Ed25519 key in a BEACON payload (bytes 32..63), when it is a valid
// point and equals the sender field.
std::optional<p2p::ed25519::PublicKey> extract_beacon_vk(const protocol::Envelope& env);

// True when the 32 bytes are a valid Ed25519 public key.
bool valid_point(const std::array<uint8_t, 32>& key);

// The gossip path's two answers on one message.
struct GossipJudgement {
  // Carry it on: it fits, decodes and its signature verifies under its sender.
  bool relay = false;
  AgentId sender{};  // the sender field, once the bytes decoded
  // Take it here: the whole gate passed and the nonce is recorded in its
  // class. A signature that fails refuses at the validation stage of its type
  // (beacon_validation or validation), as "invalid signature".
  std::expected<protocol::Envelope, Refusal> envelope = std::unexpected(Refusal{Stage::decode, {}});
};

// Size, decoding and the signature first (the relay answer), then the
// forwarding peer's rate window, the key choice, validation and nonce marks.
// The signature is verified once. The envelope log's bounds are no part of
// the gate: they decide only whether a taken envelope's record is written.
GossipJudgement judge_gossip(InboundRateLimiter& limiter, PeerStateMap& peers, const p2p::PeerId& source,
                             base::ByteView bytes, InboundRateLimiter::Clock::time_point now, uint64_t now_micros,
                             bool* untracked = nullptr);

// The same for a bilateral request; on success also stores the sender's key.
std::expected<void, Refusal> verify_bilateral(PeerStateMap& peers, const protocol::Envelope& env,
                                              uint64_t now_micros);

// The last step of both paths, once an envelope is taken: its sender was
// active in `epoch`, for the peer table and for its reputation.
void record_activity(PeerStateMap& peers, ReputationTracker& reputation, const AgentId& sender, uint64_t epoch);

// The peer id of the node whose libp2p key is this agent id.
p2p::PeerId peer_id_of_agent(const AgentId& agent);

// ---- after a restart
//
// The nonce marks live in memory, and a restarted node's peers answer its
// gossip requests with envelopes it had already taken before it stopped.
// What it took is in its envelope log, in the order it took it: marking those
// nonces again, as the gate did, keeps them from being taken twice.

// Only envelopes that can still pass the clock check matter, and the log's
// order bounds how far back they are: one that passes at `now_micros` or
// later carries a timestamp no older than the clock tolerance, so it was
// taken no earlier than twice the tolerance ago, after any record stamped
// more than three tolerances ago. Reading back from the log's end up to such
// a record finds every envelope that matters.
uint64_t replay_horizon(uint64_t now_micros);

struct RestoredMarks {
  size_t envelopes = 0;
  size_t senders = 0;
};
// Marks the nonces of `taken` (oldest first) as the gate marked them when it
// took them: a BEACON from the mesh in the BEACON class, anything else taken
// (a BEACON that came bilaterally too) in the other one. What the node sent,
// for itself or a hosted agent, the gate never took: it is left out. A
// record whose path is unknown is judged by its contents: the node's own
// envelopes left out, a BEACON in the BEACON class.
RestoredMarks restore_marks(PeerStateMap& peers, const AgentId& self, std::span<const LoggedEnvelope> taken);

// The same for the envelopes taken whose records the log's bounds left out
// (UnloggedMarks), oldest first, each in the class the gate marked it in.
RestoredMarks restore_unlogged_marks(PeerStateMap& peers, std::span<const UnloggedMark> taken);

}  // namespace node::gate
