// Transaction: a legacy message and one signature slot per required signer.
//
//   auto tx = solana::Transaction::from_message(std::move(*msg));   // zeroed slots
//   tx.sign(owner);                                                  // fills the owner's slot
//   auto wire = tx.encode();
//   auto back = solana::Transaction::decode(*wire);
//
// The wire encoding is a compact-u16 count of 64-byte signatures followed by
// the message. Slot i belongs to account key i.
#pragma once

#include <cstddef>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "solana/error.hpp"
#include "solana/keypair.hpp"
#include "solana/message.hpp"

namespace solana {

// The largest transaction a cluster accepts: an IPv6 packet's payload
// (1280 bytes) less its 48 bytes of headers.
inline constexpr size_t kMaxTransactionSize = 1232;

struct Transaction {
  std::vector<Signature> signatures;
  Message message;

  // One all-zero slot for each required signer.
  static Transaction from_message(Message message);

  // Signs the message with `signer` and puts the signature in its slot.
  // Fails (kind "not_a_signer") when the key is not a required signer.
  base::Status sign(const Keypair& signer);

  // The wire encoding. Errors: kind "invalid_message" as for
  // Message::encode, kind "too_large" above kMaxTransactionSize.
  base::Result<base::Bytes> encode() const;

  // Reads exactly one transaction, nothing after it; the message is read as
  // Message::decode reads it, and the signature count must be the number of
  // signers the message requires. Errors have kind "malformed" or
  // "unsupported_version".
  static base::Result<Transaction> decode(base::ByteView bytes);

  bool operator==(const Transaction&) const = default;
};

}  // namespace solana
