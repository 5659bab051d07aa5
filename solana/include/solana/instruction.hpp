// Instruction: one call of an on-chain program, with the accounts it reads
// and writes and its data bytes.
//
//   solana::Instruction ix{program_id,
//                          {solana::AccountMeta::writable(from, true), solana::AccountMeta::readonly(to, false)},
//                          data};
#pragma once

#include <vector>

#include "base/hex.hpp"
#include "solana/public_key.hpp"

namespace solana {

struct AccountMeta {
  PublicKey pubkey;
  bool is_signer = false;
  bool is_writable = false;

  static AccountMeta writable(const PublicKey& key, bool signer) { return {key, signer, true}; }
  static AccountMeta readonly(const PublicKey& key, bool signer) { return {key, signer, false}; }

  bool operator==(const AccountMeta&) const = default;
};

struct Instruction {
  PublicKey program_id;
  std::vector<AccountMeta> accounts;
  base::Bytes data;

  bool operator==(const Instruction&) const = default;
};

}  // namespace solana
