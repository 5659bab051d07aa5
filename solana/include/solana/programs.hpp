// The programs whose instructions the node builds, and their instructions.
//
//   auto ix = solana::token::transfer_checked(source, mint, destination, owner, 1'000'000, 6);
//   auto ata = solana::associated_token_address(wallet, mint);
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "solana/instruction.hpp"
#include "solana/program_address.hpp"
#include "solana/public_key.hpp"

namespace solana {

inline constexpr PublicKey kSystemProgram = PublicKey::from_literal("11111111111111111111111111111111");
inline constexpr PublicKey kTokenProgram = PublicKey::from_literal("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA");
inline constexpr PublicKey kAssociatedTokenProgram =
    PublicKey::from_literal("ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL");
inline constexpr PublicKey kComputeBudgetProgram = PublicKey::from_literal("ComputeBudget111111111111111111111111111111");

namespace compute_budget {
Instruction set_compute_unit_limit(uint32_t units);
Instruction set_compute_unit_price(uint64_t micro_lamports_per_unit);
}  // namespace compute_budget

namespace token {
// TransferChecked: the mint and its decimals are named, so the program
// refuses a transfer of another token or with a misread amount. The owner
// signs and is read-only here; as fee payer it becomes writable in the message.
Instruction transfer_checked(const PublicKey& source, const PublicKey& mint, const PublicKey& destination,
                             const PublicKey& owner, uint64_t amount, uint8_t decimals,
                             const PublicKey& token_program = kTokenProgram);
}  // namespace token

// The associated token account of `wallet` for `mint`: the program address of
// the associated-token program for the seeds wallet, token program, mint.
base::Result<ProgramAddress> associated_token_address(const PublicKey& wallet, const PublicKey& mint,
                                                      const PublicKey& token_program = kTokenProgram);

}  // namespace solana
