#include "services/mpp.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "services/token_account.hpp"

namespace services::mpp {

namespace {

constexpr std::size_t kExpiryBytes = 8;
constexpr std::size_t kNonceBytes = 8;
constexpr std::size_t kHeadBytes = kExpiryBytes + kNonceBytes;
// What the tag covers first: a key used for anything else never yields it.
constexpr std::string_view kDomain = "pellum mpp challenge reference v1";

void put_u64be(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

std::uint64_t get_u64be(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | in[i];
  return v;
}

MppChallenge challenge_of(const MppGateConfig& config, const solana::PublicKey& reference,
                          std::uint64_t expires_at) {
  return MppChallenge{config.recipient.to_base58(), config.mint.to_base58(), reference.to_base58(), config.amount,
                      expires_at};
}

}  // namespace

MppGateConfig gate_config(const solana::PublicKey& recipient_wallet, std::uint64_t fee_micro,
                          std::string_view rpc_url) {
  const solana::PublicKey& mint = usdc_mint(rpc_url.find("devnet") == std::string_view::npos);
  return MppGateConfig{derive_ata(recipient_wallet, mint), fee_micro, mint};
}

ChallengeKey::ChallengeKey() {
  // Safe to call again; it only readies the random source.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(key_.data(), key_.size());
}

ChallengeKey::~ChallengeKey() { sodium_memzero(key_.data(), key_.size()); }

ChallengeKey::Tag ChallengeKey::tag(const MppGateConfig& config, const std::uint8_t* head,
                                    std::optional<std::string_view> agent_id) const {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key_.data(), key_.size());
  auto add = [&st](const void* p, std::size_t n) {
    crypto_auth_hmacsha256_update(&st, static_cast<const unsigned char*>(p), n);
  };
  add(kDomain.data(), kDomain.size());
  add(head, kHeadBytes);
  // The agent's part, length first so that no two inputs read alike; an
  // open challenge has a part of its own that no agent id can take.
  const std::uint8_t bound = agent_id ? 1 : 0;
  add(&bound, 1);
  std::uint8_t len[8];
  put_u64be(len, agent_id ? agent_id->size() : 0);
  add(len, sizeof len);
  if (agent_id) add(agent_id->data(), agent_id->size());
  add(config.recipient.bytes().data(), solana::PublicKey::kSize);
  add(config.mint.bytes().data(), solana::PublicKey::kSize);
  std::uint8_t amount[8];
  put_u64be(amount, config.amount);
  add(amount, sizeof amount);
  std::uint8_t full[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, full);
  Tag out;
  std::memcpy(out.data(), full, out.size());
  sodium_memzero(full, sizeof full);
  sodium_memzero(&st, sizeof st);
  return out;
}

MppChallenge ChallengeKey::generate_challenge(const MppGateConfig& config, std::uint64_t now,
                                              std::optional<std::string_view> agent_id) const {
  const std::uint64_t expires_at = now + kChallengeLifetimeSecs;
  solana::PublicKey::Bytes bytes{};
  put_u64be(bytes.data(), expires_at);
  randombytes_buf(bytes.data() + kExpiryBytes, kNonceBytes);
  const Tag t = tag(config, bytes.data(), agent_id);
  std::memcpy(bytes.data() + kHeadBytes, t.data(), t.size());
  return challenge_of(config, solana::PublicKey(bytes), expires_at);
}

std::optional<MppChallenge> ChallengeKey::read_reference(const MppGateConfig& config, std::string_view reference,
                                                         std::string_view agent_id) const {
  auto key = solana::PublicKey::from_base58(reference);
  if (!key) return std::nullopt;
  const std::uint8_t* bytes = key->bytes().data();
  // Both tags are computed and compared in constant time whichever matches,
  // so the time taken says nothing about the reference.
  const Tag bound = tag(config, bytes, agent_id);
  const Tag open = tag(config, bytes, std::nullopt);
  const int bound_diff = sodium_memcmp(bound.data(), bytes + kHeadBytes, bound.size());
  const int open_diff = sodium_memcmp(open.data(), bytes + kHeadBytes, open.size());
  // Each is 0 on a match, else -1.
  if ((bound_diff & open_diff) != 0) return std::nullopt;
  return challenge_of(config, *key, get_u64be(bytes));
}

}  // namespace services::mpp
