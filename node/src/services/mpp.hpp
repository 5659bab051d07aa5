// The MPP pay-gate's terms: what a hosted agent pays for a day of traffic
// through this node, and the challenge that asks for one payment.
//
//   auto config = services::mpp::gate_config(recipient_wallet, fee_micro, rpc_url);
//   services::mpp::ChallengeKey key;  // once, for the life of the process
//   services::mpp::MppChallenge c = key.generate_challenge(config, now, agent_hex);
//   // the agent pays c.amount micro-USDC to c.recipient in a transaction that
//   // also lists c.reference among its accounts, before c.expires_at
//   auto issued = key.read_reference(config, c.reference, agent_hex);  // at proof time
//
// The node keeps no table of the challenges it has issued: anyone may ask
// for them, so such a table would be full whenever strangers want it to be,
// and the next hosted agent would get no challenge to pay. The reference
// carries the challenge instead. Its 32 bytes are
//
//   expires_at (8, big-endian) | nonce (8, random) | tag (16)
//
// where the tag is HMAC-SHA256, under a key only this process holds, of the
// expiry, the nonce, the agent the challenge was issued to (or none), the
// recipient, the mint and the amount. Nobody else can make a reference the
// node accepts or change what one says; the nonce makes every challenge a
// new reference, so a transaction that lists it was made for this one
// challenge. Any 32 bytes may stand as a read-only account of a Solana
// transaction, and nobody holds a secret key for these.
//
// The key is drawn at start and never stored, so no challenge outlives a
// restart: a reference issued before it fails its tag under the new key.
// That is what lets the transactions that paid be remembered in memory
// only (mpp_ledger.hpp): were the key kept, a challenge issued before a
// restart could be paid a second time with a transaction the node has
// forgotten.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "solana/public_key.hpp"

namespace services::mpp {

// A day of access, counted from the second the payment was accepted.
inline constexpr std::uint64_t kPaidPeriodSecs = 86400;
// How long a challenge can be proven after it is issued.
inline constexpr std::uint64_t kChallengeLifetimeSecs = 120;
// How long after its issue a challenge is still known as one: until then a
// late proof is told "challenge expired", afterwards the reference is
// answered as unknown.
inline constexpr std::uint64_t kChallengeRetentionSecs = 180;

struct MppGateConfig {
  solana::PublicKey recipient;  // the token account that receives the fee
  std::uint64_t amount = 0;     // micro-USDC per period
  solana::PublicKey mint;       // USDC
};

// The gate's terms for a node whose operator wallet is `recipient_wallet`:
// the fee goes to the wallet's USDC account, on devnet when the mesh's RPC
// URL names it (the word "devnet" anywhere, case-sensitive), else mainnet.
MppGateConfig gate_config(const solana::PublicKey& recipient_wallet, std::uint64_t fee_micro,
                          std::string_view rpc_url);

struct MppChallenge {
  std::string recipient;  // base58
  std::string mint;       // base58
  std::string reference;  // base58 of 32 bytes (see above)
  std::uint64_t amount = 0;
  std::uint64_t expires_at = 0;  // Unix seconds: issue time + 120

  bool operator==(const MppChallenge&) const = default;
};

// The secret under which this process seals its challenges.
class ChallengeKey {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  // A fresh key from the operating system's random source.
  ChallengeKey();
  explicit ChallengeKey(const Bytes& bytes) : key_(bytes) {}
  ~ChallengeKey();
  ChallengeKey(const ChallengeKey&) = delete;
  ChallengeKey& operator=(const ChallengeKey&) = delete;

  // A challenge issued at `now` (Unix seconds) under `config`: for
  // `agent_id` (64 lowercase hex digits) alone when given, else for any
  // hosted agent. Each call gives a new reference.
  MppChallenge generate_challenge(const MppGateConfig& config, std::uint64_t now,
                                  std::optional<std::string_view> agent_id) const;

  // The challenge `reference` stands for, when this key sealed it under
  // `config` for `agent_id` or for no agent in particular; nothing for any
  // other text (not base58 of 32 bytes, altered, another key's, another
  // agent's). Its expiry is not judged here. The reference comes back in
  // its canonical base58 spelling.
  std::optional<MppChallenge> read_reference(const MppGateConfig& config, std::string_view reference,
                                             std::string_view agent_id) const;

 private:
  using Tag = std::array<std::uint8_t, 16>;
  Tag tag(const MppGateConfig& config, const std::uint8_t* head, std::optional<std::string_view> agent_id) const;

  Bytes key_{};
};

}  // namespace services::mpp
