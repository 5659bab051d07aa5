/*
 * Pairs a Solana message with its signatures and moves both to and from the wire. A transaction
 * built from a message starts with one zeroed slot per required signer, and each successful sign
 * call fills the slot that matches the signer's position among the account keys. Signatures cover
 * the encoded message, so the message must not change once the first one is made. Encoding writes
 * a compact-u16 count, the 64-byte signatures and then the message; decoding reads the same order
 * and insists that the count agrees with the message header.
 */
#include "solana/transaction.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "message_codec.hpp"
#include "solana/compact_u16.hpp"
#include "solana/error.hpp"

namespace solana {

Transaction Transaction::from_message(Message message) {
  Transaction tx;
  tx.signatures.assign(message.header.num_required_signatures, Signature{});
  tx.message = std::move(message);
  return tx;
}

base::Status Transaction::sign(const Keypair& signer) {
  // Signer keys come first in account_keys; the min keeps end inside the vector when the header
  // claims more signers than there are keys.
  size_t signers = std::min<size_t>(message.header.num_required_signatures, message.account_keys.size());
  auto end = message.account_keys.begin() + static_cast<std::ptrdiff_t>(signers);
  auto it = std::find(message.account_keys.begin(), end, signer.public_key());
  if (it == end) {
    return std::unexpected(
        base::Error(fmt::format("{} is not a signer of this message", signer.public_key().to_base58()))
            .with_kind(Errc::not_a_signer));
  }
  // Encoding comes before any change to signatures, so a failure leaves them as they were.
  auto bytes = message.encode();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  size_t slot = static_cast<size_t>(it - message.account_keys.begin());
  if (signatures.size() < signers) signatures.resize(signers);
  signatures[slot] = signer.sign(*bytes);
  return {};
}

base::Result<base::Bytes> Transaction::encode() const {
  auto msg = message.encode();
  if (!msg) return std::unexpected(std::move(msg.error()));
  // The cast to uint16_t below would turn 65536 into a count of 0.
  if (signatures.size() > 0xffff) {
    return std::unexpected(base::Error("more than 65535 signatures").with_kind(Errc::invalid_message));
  }
  base::Bytes out;
  out.reserve(compact_u16::kMaxSize + signatures.size() * 64 + msg->size());
  compact_u16::append(out, static_cast<uint16_t>(signatures.size()));
  for (const auto& s : signatures) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), msg->begin(), msg->end());
  if (out.size() > kMaxTransactionSize) {
    return std::unexpected(
        base::Error(fmt::format("transaction too large: {} bytes, at most {}", out.size(), kMaxTransactionSize))
            .with_kind(Errc::too_large));
  }
  return out;
}

base::Result<Transaction> Transaction::decode(base::ByteView bytes) {
  detail::WireReader in(bytes);
  // Ten signatures need 640 bytes, so a count larger than the input can hold fails before the
  // resize.
  auto count = in.count(64, "signature");
  if (!count) return std::unexpected(std::move(count.error()));
  Transaction tx;
  tx.signatures.resize(*count);
  for (auto& s : tx.signatures) {
    auto b = in.bytes(s.size(), "signature");
    if (!b) return std::unexpected(std::move(b.error()));
    std::copy(b->begin(), b->end(), s.begin());
  }
  auto m = detail::read_message(in);
  if (!m) return std::unexpected(std::move(m.error()));
  if (in.remaining() != 0) return detail::malformed(fmt::format("{} bytes after the transaction", in.remaining()));
  if (tx.signatures.size() != m->header.num_required_signatures) {
    return detail::malformed(fmt::format("{} signatures for a message that requires {}", tx.signatures.size(),
                                         m->header.num_required_signatures));
  }
  tx.message = std::move(*m);
  return tx;
}

}  // namespace solana
