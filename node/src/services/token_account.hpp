// USDC on Solana: the mint of each cluster, and the associated token account
// in which a wallet holds a token.
//
//   auto ata = services::derive_ata(wallet, services::usdc_mint(mainnet));
//
// Payments in USDC go to and from associated token accounts, never to the
// wallet itself: the x402 payer's source and the payee's destination, and
// the account an MPP pay-gate asks its fee to be paid into.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "solana/public_key.hpp"

namespace services {

inline constexpr solana::PublicKey kMainnetUsdcMint =
    solana::PublicKey::from_literal("EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v");
inline constexpr solana::PublicKey kDevnetUsdcMint =
    solana::PublicKey::from_literal("4zMMC9srt5Ri5X14GAgXhaHii3GnPAEERYPJgZJDncDU");
// USDC has six decimals: amounts travel in micro-USDC.
inline constexpr unsigned kUsdcDecimals = 6;

inline const solana::PublicKey& usdc_mint(bool mainnet) { return mainnet ? kMainnetUsdcMint : kDevnetUsdcMint; }

// The associated token account of `owner` for `mint` under the SPL Token
// program. The search over bump seeds always ends on some bump for 32-byte
// seeds, so this cannot fail in practice; should it ever, it stops the
// program rather than hand out an address nobody controls.
solana::PublicKey derive_ata(const solana::PublicKey& owner, const solana::PublicKey& mint);

// A token amount in base units as JSON documents carry it, a text: an
// optional "+", then decimal digits only (at least one), within 64 bits.
// Anything else (a sign "-", spaces, an exponent, an overflow) is none.
std::optional<std::uint64_t> read_token_amount(std::string_view text);

}  // namespace services
