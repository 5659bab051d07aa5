/*
 * Derives program addresses by hashing seeds, a program id and a fixed marker with SHA-256, and
 * accepts only a result off the Ed25519 curve, so that no ordinary private key belongs to it. One
 * function tries the given seeds once; the other appends a bump byte and varies it until an
 * address fits.
 */
#include "solana/program_address.hpp"
#include "solana/error.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <vector>

namespace solana {
namespace {

constexpr std::string_view kMarker = "ProgramDerivedAddress";

base::Status check_seeds(std::span<const base::ByteView> seeds, size_t max_seeds) {
  if (seeds.size() > max_seeds) {
    return std::unexpected(
        base::Error(fmt::format("at most {} seeds, got {}", max_seeds, seeds.size())).with_kind(Errc::invalid_seeds));
  }
  for (size_t i = 0; i < seeds.size(); ++i) {
    if (seeds[i].size() > kMaxSeedSize) {
      return std::unexpected(base::Error(fmt::format("seed {} is {} bytes, at most {}", i, seeds[i].size(), kMaxSeedSize))
                                 .with_kind(Errc::invalid_seeds));
    }
  }
  return {};
}

PublicKey hash_address(std::span<const base::ByteView> seeds, const PublicKey& program_id) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // Seeds are joined without lengths, so "ab", "c" hashes the same as "a", "bc".
  for (auto seed : seeds) crypto_hash_sha256_update(&st, seed.data(), seed.size());
  crypto_hash_sha256_update(&st, program_id.bytes().data(), PublicKey::kSize);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kMarker.data()), kMarker.size());
  PublicKey::Bytes out;
  crypto_hash_sha256_final(&st, out.data());
  return PublicKey(out);
}

}  // namespace

base::Result<PublicKey> create_program_address(std::span<const base::ByteView> seeds, const PublicKey& program_id) {
  if (auto ok = check_seeds(seeds, kMaxSeeds); !ok) return std::unexpected(std::move(ok.error()));
  PublicKey address = hash_address(seeds, program_id);
  if (address.is_on_curve()) {
    return std::unexpected(base::Error("the derived address lies on the Ed25519 curve").with_kind(Errc::on_curve));
  }
  return address;
}

base::Result<ProgramAddress> find_program_address(std::span<const base::ByteView> seeds, const PublicKey& program_id) {
  // One place is kept free for the bump.
  if (auto ok = check_seeds(seeds, kMaxSeeds - 1); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<base::ByteView> with_bump(seeds.begin(), seeds.end());
  uint8_t bump = 0;
  // The view points at the variable itself, so each assignment in the loop changes the last seed
  // without rebuilding the list.
  with_bump.push_back(base::ByteView(&bump, 1));
  // Counting down returns the highest bump that works: if 255 and 254 land on the curve, 253 is
  // next. The int lets the loop end below 0.
  for (int b = 255; b >= 0; --b) {
    bump = static_cast<uint8_t>(b);
    PublicKey address = hash_address(with_bump, program_id);
    if (!address.is_on_curve()) return ProgramAddress{address, bump};
  }
  return std::unexpected(base::Error("no bump seed gives an address off the curve").with_kind(Errc::no_bump));
}

}  // namespace solana
