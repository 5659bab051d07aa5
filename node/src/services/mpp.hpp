// The MPP pay-gate's terms: what a hosted agent pays for a day of traffic
// through this node, and the challenge that asks for one payment.
//
//   auto config = services::mpp::gate_config(recipient_wallet, fee_micro, rpc_url);
//   services::mpp::MppChallenge c = services::mpp::generate_challenge(config, now);
//   // the agent pays c.amount micro-USDC to c.recipient in a transaction that
//   // also lists c.reference among its accounts, before c.expires_at
//
// The reference is the public half of a fresh Ed25519 key whose secret is
// thrown away: nobody can sign for it, and no earlier transaction can name
// it, so a transaction that lists it was made for this one challenge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "solana/public_key.hpp"

namespace services::mpp {

// A day of access, counted from the second the payment was accepted.
inline constexpr std::uint64_t kPaidPeriodSecs = 86400;
// How long a challenge can be proven after it is issued.
inline constexpr std::uint64_t kChallengeLifetimeSecs = 120;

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
  std::string reference;  // base58 of a fresh public key
  std::uint64_t amount = 0;
  std::uint64_t expires_at = 0;  // Unix seconds: issue time + 120

  bool operator==(const MppChallenge&) const = default;
};

// A challenge issued at `now` (Unix seconds), its reference drawn from the
// operating system's random source.
MppChallenge generate_challenge(const MppGateConfig& config, std::uint64_t now);

}  // namespace services::mpp
