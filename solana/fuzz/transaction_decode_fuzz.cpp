// Transaction::decode on arbitrary bytes: it must return a transaction or a
// "malformed" / "unsupported_version" error, never crash or read out of
// bounds; whatever it accepts must encode back to exactly the input (one
// encoding per transaction) and name only accounts it holds.
#include <algorithm>
#include <cstdlib>

#include "solana/transaction.hpp"
#include "solana/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tx = solana::Transaction::decode({data, size});
  if (!tx) {
    const auto& kind = tx.error().kind();
    if (kind != solana::Errc::malformed && kind != solana::Errc::unsupported_version) std::abort();
    return 0;
  }
  const auto& m = tx->message;
  for (const auto& ix : m.instructions) {
    if (ix.program_id_index >= m.account_keys.size()) std::abort();
    for (uint8_t a : ix.accounts) {
      if (a >= m.account_keys.size()) std::abort();
    }
  }
  auto msg = m.encode();
  if (!msg) std::abort();
  if (!solana::Message::decode(*msg)) std::abort();
  auto wire = tx->encode();
  // Only the size limit may stop an accepted transaction from encoding.
  if (!wire) {
    if (wire.error().kind() != solana::Errc::too_large || size <= solana::kMaxTransactionSize) std::abort();
    return 0;
  }
  if (wire->size() != size || !std::equal(wire->begin(), wire->end(), data)) std::abort();
  return 0;
}
