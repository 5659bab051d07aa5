// Program-derived addresses: account addresses that belong to a program
// and that no private key can sign for.
//
//   std::array<base::ByteView, 1> seeds{base::as_bytes("root_config")};
//   auto pda = solana::find_program_address(seeds, program_id);
//   // pda->address, pda->bump
//
// The address is SHA-256 over the seeds, the program id and the text
// "ProgramDerivedAddress", accepted only when it is not a point of the
// Ed25519 curve. The search appends one more seed, the bump, trying 255
// first and counting down until an address is off the curve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "solana/error.hpp"
#include "solana/public_key.hpp"

namespace solana {

inline constexpr size_t kMaxSeeds = 16;
inline constexpr size_t kMaxSeedSize = 32;

// The address for exactly these seeds. Errors: more than 16 seeds or a seed
// longer than 32 bytes (kind "invalid_seeds"), an address on the curve
// (kind "on_curve").
base::Result<PublicKey> create_program_address(std::span<const base::ByteView> seeds, const PublicKey& program_id);

struct ProgramAddress {
  PublicKey address;
  uint8_t bump;
};

// The first bump from 255 down that gives an off-curve address. At most 15
// seeds (the bump is the sixteenth); errors as above, and kind "no_bump" in
// the (never observed) case that all 256 bumps land on the curve.
base::Result<ProgramAddress> find_program_address(std::span<const base::ByteView> seeds, const PublicKey& program_id);

}  // namespace solana
