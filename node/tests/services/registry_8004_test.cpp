/*
 * Checks the builder of registration transactions from two sides. Rows of a vector file give
 * inputs with the exact base64 they must produce, and the other tests decode what was built and
 * look at its signatures, accounts and instruction data. Key pairs and the blockhash come from
 * fixed numbers, so a run varies only in the asset key that build_register_tx picks for itself.
 * Tests that compare two builds account by account, or with a stored row, pass the asset in
 * through build_register_tx_with_asset instead.
 */
#include "services/registry_8004.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/testing/vectors.hpp"
#include "solana/program_address.hpp"
#include "solana/transaction.hpp"

namespace services::registry_8004 {
namespace {

// Repeats one byte over the whole seed, so a small number names the same key pair in every run.
// The vector file depends on this: its rows give owner and asset as such numbers.
solana::Keypair keypair(uint8_t fill) {
  solana::Keypair::Seed seed;
  seed.fill(fill);
  return solana::Keypair::from_seed(seed);
}

// The cast wraps at 256: byte 0 is 7, byte 1 is 20, and byte 20 is 267 - 256 = 11.
solana::Blockhash blockhash() {
  solana::Blockhash h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 13 + 7);
  return h;
}

// ASSERT macros need a function returning void, so failures are recorded with EXPECT and an empty
// value lets the caller go on to its own checks.
solana::Transaction decode_tx(const RegisterTx& r) {
  auto wire = base::base64::decode(r.transaction_b64);
  EXPECT_TRUE(wire);
  auto tx = solana::Transaction::decode(wire.value_or(base::Bytes{}));
  EXPECT_TRUE(tx) << tx.error().to_string();
  return tx.value_or(solana::Transaction{});
}

std::vector<std::vector<std::string>> read_vectors(const std::string& name) {
  return base::testing::read_vectors(std::string(PELLUM_SOURCE_DIR) + "/node/tests/services/vectors/" + name);
}

// Transactions that @solana/web3.js built from the registry's layout
// (tests/interop/solana/crosscheck.mjs), for fixed owner and asset keys.
TEST(Registry8004, MatchesTheReferenceByteForByte) {
  auto rows = read_vectors("register_8004.txt");
  // The loop below would pass on a file with no rows, so the row count is checked first.
  ASSERT_GE(rows.size(), 6u);
  for (const auto& r : rows) {
    // Fields by index: 0 owner seed byte, 1 asset seed byte, 2 network flag, 3 collection, 4
    // payer, 5 URI in hex, 6 blockhash, 7 transaction, 8 message.
    ASSERT_EQ(r.size(), 9u);
    auto uri = base::from_hex(r[5]);
    ASSERT_TRUE(uri);
    std::optional<solana::PublicKey> collection, payer;
    // An empty field stands for an argument not given, so it stays nullopt and is not parsed as a
    // key.
    if (!r[3].empty()) collection = *solana::PublicKey::from_base58(r[3]);
    if (!r[4].empty()) payer = *solana::PublicKey::from_base58(r[4]);
    solana::Keypair asset = keypair(static_cast<uint8_t>(std::stoi(r[1])));
    auto built = build_register_tx_with_asset(keypair(static_cast<uint8_t>(std::stoi(r[0]))).public_key(),
                                              std::string(uri->begin(), uri->end()), *solana::parse_blockhash(r[6]),
                                              r[2] == "true", collection, payer, asset);
    ASSERT_TRUE(built) << built.error().to_string();
    // The asset's signature is inside these bytes. They can be compared as a whole because Ed25519
    // gives the same signature for the same key and message.
    EXPECT_EQ(built->transaction_b64, r[7]) << r[5];
    EXPECT_EQ(built->message_b64, r[8]) << r[5];
    EXPECT_EQ(built->asset_pubkey, asset.public_key().to_base58());
  }
}

TEST(Registry8004, OwnerSlotZeroedAssetSlotSigned) {
  solana::Keypair owner = keypair(1);
  auto r = build_register_tx(owner.public_key(), "https://a.example/agent.json", blockhash(), true, std::nullopt,
                             std::nullopt);
  ASSERT_TRUE(r);
  solana::Transaction tx = decode_tx(*r);
  ASSERT_EQ(tx.signatures.size(), 2u);
  // The builder gets only the owner's public key and cannot sign for it, so slot 0 holds zeros
  // while the asset's slot is filled.
  EXPECT_EQ(tx.signatures[0], solana::Signature{});
  auto message = base::base64::decode(r->message_b64);
  ASSERT_TRUE(message);
  EXPECT_EQ(*tx.message.encode(), *message);
  auto asset = solana::PublicKey::from_base58(r->asset_pubkey);
  ASSERT_TRUE(asset);
  EXPECT_EQ(tx.message.account_keys[0], owner.public_key());
  EXPECT_EQ(tx.message.account_keys[1], *asset);
  // Signature slots follow the order of the account keys: the asset is key 1, so its signature is
  // slot 1, and it must cover exactly the bytes handed out as message_b64.
  EXPECT_TRUE(solana::verify(*asset, *message, tx.signatures[1]));
  ASSERT_EQ(tx.message.instructions.size(), 1u);
  EXPECT_EQ(tx.message.account_keys[tx.message.instructions[0].program_id_index], network(true).program_id);

  // A second build has its own asset, so everything that depends on it differs.
  auto again = build_register_tx(owner.public_key(), "https://a.example/agent.json", blockhash(), true, std::nullopt,
                                 std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_NE(again->asset_pubkey, r->asset_pubkey);
  EXPECT_NE(again->message_b64, r->message_b64);
  EXPECT_NE(again->transaction_b64, r->transaction_b64);
  const auto& ix = tx.message.instructions[0];
  // Binding a reference to a member of the temporary keeps the whole decoded transaction alive
  // until the test ends. It names the message, not an instruction.
  const auto& ix2 = decode_tx(*again).message;
  // Two lookups: the instruction stores positions in the message's key table, so the raw index
  // could be equal in both builds while the key behind it differs.
  EXPECT_NE(tx.message.account_keys[ix.accounts[2]], ix2.account_keys[ix2.instructions[0].accounts[2]]);  // agent PDA
}

TEST(Registry8004, UriIsMeasuredInBytes) {
  const auto owner = keypair(1).public_key();
  struct Case {
    std::string uri;
    bool ok;
  } cases[] = {
      {"", true},
      {std::string(250, 'u'), true},
      {std::string(251, 'u'), false},
      {std::string(124, 'u') + "\xc3\xa9" + std::string(124, 'u'), true},  // 249 characters, 250 bytes
      // 126 two-byte characters: 126 characters, 252 bytes.
      [] {
        std::string s;
        for (int i = 0; i < 126; ++i) s += "\xc3\xa9";
        return Case{s, false};
      }(),
  };
  for (const auto& c : cases) {
    auto r = build_register_tx(owner, c.uri, blockhash(), false, std::nullopt, std::nullopt);
    ASSERT_EQ(r.has_value(), c.ok) << c.uri.size();
    if (!r) {
      EXPECT_EQ(r.error().message(), "agent_uri exceeds 250 bytes");
      continue;
    }
    const auto tx = decode_tx(*r);
    const auto& data = tx.message.instructions[0].data;
    // The data is an 8-byte tag, a 4-byte length and the URI, so a URI of 250 bytes makes 262.
    ASSERT_EQ(data.size(), 12 + c.uri.size());
    EXPECT_TRUE(std::equal(kRegisterTag.begin(), kRegisterTag.end(), data.begin()));
    // The length is little-endian: 250 is stored as FA 00 00 00. The top byte is widened first
    // because a byte of 128 or more shifted by 24 does not fit an int.
    uint32_t n = data[8] | data[9] << 8 | data[10] << 16 | static_cast<uint32_t>(data[11]) << 24;
    EXPECT_EQ(n, c.uri.size());
    EXPECT_EQ(base::Bytes(data.begin() + 12, data.end()), base::Bytes(c.uri.begin(), c.uri.end()));
  }
}

TEST(Registry8004, CollectionOverrideReplacesTheDefaultEverywhere) {
  const auto owner = keypair(1).public_key();
  const auto override_key = keypair(9).public_key();
  // Both builds share this asset, so a difference between their accounts can come only from the
  // collection.
  solana::Keypair asset = keypair(5);
  auto plain = build_register_tx_with_asset(owner, "u", blockhash(), true, std::nullopt, std::nullopt, asset);
  auto overridden = build_register_tx_with_asset(owner, "u", blockhash(), true, override_key, std::nullopt, asset);
  ASSERT_TRUE(plain && overridden);
  // Turns the instruction's indexes into keys, so the comparison does not depend on how each
  // message orders its key table.
  auto accounts = [](const solana::Transaction& tx) {
    std::vector<solana::PublicKey> out;
    for (uint8_t a : tx.message.instructions[0].accounts) out.push_back(tx.message.account_keys[a]);
    return out;
  };
  auto a = accounts(decode_tx(*plain)), b = accounts(decode_tx(*overridden));
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[4], network(true).default_collection);
  EXPECT_EQ(b[4], override_key);
  EXPECT_EQ(a[0], b[0]);  // root config does not depend on the collection
  // The config address is derived from the collection key, so an override has to change account 1
  // as well as account 4.
  std::array<base::ByteView, 2> seeds{base::as_bytes("registry_config"), override_key.view()};
  EXPECT_EQ(b[1], solana::find_program_address(seeds, network(true).program_id)->address);
  EXPECT_NE(a[1], b[1]);
}

TEST(Registry8004, ExplorerLink) {
  EXPECT_EQ(explorer_link(network(true), "5sig"), "https://explorer.solana.com/tx/5sig?cluster=mainnet-beta");
  EXPECT_EQ(explorer_link(network(false), "5sig"), "https://explorer.solana.com/tx/5sig?cluster=devnet");
}

}  // namespace
}  // namespace services::registry_8004
