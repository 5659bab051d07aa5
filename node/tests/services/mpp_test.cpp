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

TEST(MppChallenge, FreshReferenceEachTime) {
  const MppGateConfig config = gate_config(wallet(), 1000000, "https://api.mainnet-beta.solana.com");
  std::set<std::string> references;
  for (int i = 0; i < 20; ++i) {
    MppChallenge c = generate_challenge(config, 5000);
    EXPECT_EQ(c.recipient, config.recipient.to_base58());
    EXPECT_EQ(c.mint, "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v");
    EXPECT_EQ(c.amount, 1000000u);
    EXPECT_EQ(c.expires_at, 5120u);
    EXPECT_TRUE(solana::PublicKey::from_base58(c.reference)) << c.reference;
    references.insert(c.reference);
  }
  EXPECT_EQ(references.size(), 20u);
  EXPECT_EQ(generate_challenge(config, 0).expires_at, 120u);
}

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
  for (const auto& c : cases) EXPECT_EQ(read_token_amount(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace services::mpp
