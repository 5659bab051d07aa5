#include "services/token_account.hpp"

#include <charconv>
#include <cstdlib>

#include "solana/programs.hpp"

namespace services {

solana::PublicKey derive_ata(const solana::PublicKey& owner, const solana::PublicKey& mint) {
  auto found = solana::associated_token_address(owner, mint);
  // Three 32-byte seeds are always valid, and no bump landing on the curve
  // 256 times in a row has ever been seen: an error here is a broken build.
  if (!found) std::abort();
  return found->address;
}

}  // namespace services

namespace services {

std::optional<std::uint64_t> read_token_amount(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace services
