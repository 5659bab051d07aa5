/*
 * Checks the terms of a payment gate, the challenges issued under them and the reading of token
 * amounts. gate_config turns a wallet, a price and an RPC URL into a mint and a recipient account;
 * a ChallengeKey issues references under those terms and later reads them back. Reading one back
 * needs the same key, terms and agent as issuing it, so the tests change one of these at a time.
 */
#include "services/mpp.hpp"

#include <gtest/gtest.h>

#include <set>

#include "services/token_account.hpp"

namespace services::mpp {
namespace {

solana::PublicKey wallet() {
  std::array<uint8_t, 32> b;
  b.fill(7);
  return solana::PublicKey(b);
}

// The recipient is the wallet's associated token account for the chosen mint, not the wallet
// itself. A URL that selects another mint therefore changes the recipient too.
TEST(MppGateConfig, MintByTheMeshRpcUrl) {
  const struct {
    std::string rpc_url;
    const solana::PublicKey& mint;
  } cases[] = {
      {"https://api.devnet.solana.com", kDevnetUsdcMint},
      {"https://rpc.example/devnet/abc", kDevnetUsdcMint},  // anywhere in the URL
      {"https://api.Devnet.solana.com", kMainnetUsdcMint},  // case-sensitive
      {"https://api.mainnet-beta.solana.com", kMainnetUsdcMint},
      {"http://127.0.0.1:8899", kMainnetUsdcMint},
  };
  for (const auto& c : cases) {
    MppGateConfig config = gate_config(wallet(), 250000, c.rpc_url);
    EXPECT_EQ(config.mint, c.mint) << c.rpc_url;
    EXPECT_EQ(config.recipient, derive_ata(wallet(), c.mint)) << c.rpc_url;
    EXPECT_EQ(config.amount, 250000u);
  }
}

const std::string kIssuedTo(64, 'a');
const std::string kNotIssuedTo(64, 'b');

TEST(MppChallenge, FreshReferenceEachTime) {
  const MppGateConfig config = gate_config(wallet(), 1000000, "https://api.mainnet-beta.solana.com");
  const ChallengeKey key;
  std::set<std::string> references;
  for (int i = 0; i < 20; ++i) {
    // Odd rounds bind the challenge to an agent, even ones leave it open. Time and terms stay the
    // same throughout, so the 20 distinct references can't owe their difference to either.
    MppChallenge c = key.generate_challenge(config, 5000, i % 2 ? std::optional<std::string_view>(kIssuedTo) : std::nullopt);
    EXPECT_EQ(c.recipient, config.recipient.to_base58());
    EXPECT_EQ(c.mint, "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v");
    EXPECT_EQ(c.amount, 1000000u);
    // A challenge lives 120 seconds from the time passed in: 5000 gives 5120.
    EXPECT_EQ(c.expires_at, 5120u);
    // The payer puts the reference among the transaction's account keys, so it has to be a
    // well-formed public key.
    EXPECT_TRUE(solana::PublicKey::from_base58(c.reference)) << c.reference;
    references.insert(c.reference);
  }
  EXPECT_EQ(references.size(), 20u);
  EXPECT_EQ(key.generate_challenge(config, 0, std::nullopt).expires_at, 120u);
}

// A reference reads back only as what this key issued, to whom it was
// issued: any change to any of its bytes, another key, other terms or
// another agent make it unknown.
TEST(MppChallenge, ReferencesReadBackOnlyAsIssued) {
  const MppGateConfig config = gate_config(wallet(), 1000000, "https://api.mainnet-beta.solana.com");
  MppGateConfig dearer = config;
  dearer.amount += 1;
  // The same wallet and price on devnet: the mint differs, and with it the derived recipient.
  MppGateConfig elsewhere = gate_config(wallet(), 1000000, "https://api.devnet.solana.com");
  const ChallengeKey key;
  // Made the same way as key, so its row fails if two default-constructed keys are ever alike.
  const ChallengeKey other_key;
  const MppChallenge bound = key.generate_challenge(config, 7000, kIssuedTo);
  const MppChallenge open = key.generate_challenge(config, 7000, std::nullopt);

  // Flips the lowest bit of one byte and encodes the result again. The text stays valid base58 of
  // 32 bytes, so a refusal has to come from the content and not from the decoding. The reference
  // passed in must itself decode, as the result is used unchecked.
  auto flipped = [](const std::string& reference, std::size_t byte) {
    auto bytes = solana::PublicKey::from_base58(reference)->bytes();
    bytes[byte] ^= 1;
    return solana::PublicKey(bytes).to_base58();
  };
  const struct {
    const char* name;
    const ChallengeKey& key;
    const MppGateConfig& config;
    std::string reference;
    std::string agent;
    // The whole challenge is compared, expiry included. An empty value means unknown, with no
    // reason given.
    std::optional<MppChallenge> read;
  } cases[] = {
      {"bound, by its agent", key, config, bound.reference, kIssuedTo, bound},
      {"bound, by another agent", key, config, bound.reference, kNotIssuedTo, std::nullopt},
      {"open, by any agent", key, config, open.reference, kNotIssuedTo, open},
      {"expiry changed", key, config, flipped(bound.reference, 7), kIssuedTo, std::nullopt},
      {"nonce changed", key, config, flipped(bound.reference, 12), kIssuedTo, std::nullopt},
      {"tag changed", key, config, flipped(bound.reference, 31), kIssuedTo, std::nullopt},
      {"open, expiry changed", key, config, flipped(open.reference, 0), kIssuedTo, std::nullopt},
      {"another node's key", other_key, config, bound.reference, kIssuedTo, std::nullopt},
      {"another amount", key, dearer, bound.reference, kIssuedTo, std::nullopt},
      {"another mint and recipient", key, elsewhere, open.reference, kIssuedTo, std::nullopt},
      {"a key made up", key, config, solana::PublicKey().to_base58(), kIssuedTo, std::nullopt},
      {"not base58", key, config, "0OIl", kIssuedTo, std::nullopt},
      {"31 bytes", key, config, bound.reference.substr(0, bound.reference.size() - 1), kIssuedTo, std::nullopt},
      {"empty", key, config, "", kIssuedTo, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.read_reference(c.config, c.reference, c.agent), c.read) << c.name;
}

// The whole text must be digits after at most one plus, and the value must fit 64 bits. Leading
// zeros are allowed, so "007" reads as 7; 18446744073709551616 is one too large and gives nothing
// instead of wrapping to 0.
TEST(TokenAmount, StrictDecimalText) {
  const struct {
    std::string text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"1000000", 1000000},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"1e6", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  // The quotes make a leading or trailing space visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(read_token_amount(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace services::mpp
