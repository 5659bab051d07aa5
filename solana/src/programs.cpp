/*
 * Builds instructions for the compute budget and token programs and derives associated token
 * addresses. A builder lists the accounts, starts the data with a one-byte tag and appends the
 * arguments in the fixed layout that the on-chain program decodes.
 */
#include "solana/programs.hpp"

#include <array>

namespace solana {
namespace {

void append_le(base::Bytes& out, uint64_t value, size_t size) {
  // Lowest byte first whatever the host's order: 300 over 4 bytes gives 2C 01 00 00.
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Instruction tags of the programs, as their on-chain decoders read them.
constexpr uint8_t kSetComputeUnitLimit = 2;
constexpr uint8_t kSetComputeUnitPrice = 3;
constexpr uint8_t kTransferChecked = 12;

}  // namespace

namespace compute_budget {

Instruction set_compute_unit_limit(uint32_t units) {
  Instruction ix{kComputeBudgetProgram, {}, {kSetComputeUnitLimit}};
  append_le(ix.data, units, 4);
  return ix;
}

Instruction set_compute_unit_price(uint64_t micro_lamports_per_unit) {
  Instruction ix{kComputeBudgetProgram, {}, {kSetComputeUnitPrice}};
  append_le(ix.data, micro_lamports_per_unit, 8);
  return ix;
}

}  // namespace compute_budget

namespace token {

Instruction transfer_checked(const PublicKey& source, const PublicKey& mint, const PublicKey& destination,
                             const PublicKey& owner, uint64_t amount, uint8_t decimals,
                             const PublicKey& token_program) {
  // The token program finds accounts by position, so this order is fixed. Only the owner signs;
  // the mint is there for the program to check the decimals against.
  Instruction ix{token_program,
                 {AccountMeta::writable(source, false), AccountMeta::readonly(mint, false),
                  AccountMeta::writable(destination, false), AccountMeta::readonly(owner, true)},
                 {kTransferChecked}};
  append_le(ix.data, amount, 8);
  ix.data.push_back(decimals);
  return ix;
}

}  // namespace token

base::Result<ProgramAddress> associated_token_address(const PublicKey& wallet, const PublicKey& mint,
                                                      const PublicKey& token_program) {
  // The order of the seeds is part of the address: swapping two would name a different account.
  std::array<base::ByteView, 3> seeds{wallet.view(), token_program.view(), mint.view()};
  return find_program_address(seeds, kAssociatedTokenProgram);
}

}  // namespace solana
