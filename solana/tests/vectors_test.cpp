// Golden vectors from @solana/web3.js and @solana/spl-token, so that these
// checks hold without Node.
#include <gtest/gtest.h>

#include <sstream>

#include "base/testing/vectors.hpp"
#include "solana/keypair.hpp"
#include "solana/message.hpp"
#include "solana/program_address.hpp"
#include "solana/programs.hpp"
#include "solana/transaction.hpp"

namespace solana {
namespace {

std::vector<std::vector<std::string>> read_vectors(const std::string& name) {
  return base::testing::read_vectors(std::string(PELLUM_SOURCE_DIR) + "/solana/tests/vectors/" + name);
}

// Bad input marks the test failed but still returns empty bytes, so the caller runs on. The
// message shows 20 characters at most, since a whole transaction in hex is long.
base::Bytes hex(const std::string& h) {
  auto b = base::from_hex(h);
  EXPECT_TRUE(b) << h.substr(0, 20);
  return b.value_or(base::Bytes{});
}

PublicKey key(const std::string& text) {
  auto k = PublicKey::from_base58(text);
  EXPECT_TRUE(k) << text;
  return k.value_or(PublicKey());
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  // An empty column means no parts at all, not one empty part.
  if (s.empty()) return out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, sep)) out.push_back(part);
  // getline yields nothing after a final separator, so "01," would give one part; this adds the
  // empty second one.
  if (s.back() == sep) out.emplace_back();
  return out;
}

// The instructions of a compiled message, with each account's merged flags.
std::vector<Instruction> instructions_of(const Message& m) {
  std::vector<Instruction> out;
  for (const auto& ci : m.instructions) {
    Instruction ix{m.account_keys[ci.program_id_index], {}, ci.data};
    // The flags come from the account's place in the message, not from this instruction, so an
    // account carries the same flags wherever it is mentioned.
    for (uint8_t a : ci.accounts) ix.accounts.push_back({m.account_keys[a], m.is_signer(a), m.is_writable(a)});
    out.push_back(std::move(ix));
  }
  return out;
}

TEST(GoldenVectors, ProgramAddresses) {
  auto rows = read_vectors("program_addresses.txt");
  // Without a minimum, a file with no rows would pass with the loop never run.
  ASSERT_GE(rows.size(), 8u);
  bool low_bump = false;
  for (const auto& r : rows) {
    // Columns: seeds in hex separated by commas, program, expected address, expected bump in
    // decimal.
    ASSERT_EQ(r.size(), 4u);
    std::vector<base::Bytes> seeds;
    for (const auto& s : split(r[0], ',')) seeds.push_back(hex(s));
    // The views point into `seeds`, which must stay alive and unchanged until the search is done.
    std::vector<base::ByteView> views(seeds.begin(), seeds.end());
    auto found = find_program_address(views, key(r[1]));
    ASSERT_TRUE(found) << r[0];
    EXPECT_EQ(found->address.to_base58(), r[2]) << r[0];
    EXPECT_EQ(found->bump, std::stoi(r[3])) << r[0];
    EXPECT_FALSE(found->address.is_on_curve());
    // The search counts down from 255, so a bump below 254 shows that at least two candidates were
    // rejected on the way.
    low_bump = low_bump || found->bump < 254;
  }
  EXPECT_TRUE(low_bump) << "the vectors must hold a bump below 254";
}

TEST(GoldenVectors, AssociatedTokenAccounts) {
  auto rows = read_vectors("token_accounts.txt");
  ASSERT_GE(rows.size(), 5u);
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 3u);
    auto ata = associated_token_address(key(r[0]), key(r[1]));
    ASSERT_TRUE(ata) << r[0];
    EXPECT_EQ(ata->address.to_base58(), r[2]) << r[0];
  }
}

TEST(GoldenVectors, MessagesAndSignedTransactions) {
  auto rows = read_vectors("transactions.txt");
  ASSERT_GE(rows.size(), 5u);
  for (const auto& r : rows) {
    // Columns: name, fee payer, seed fill bytes in decimal, message in hex, signed transaction in
    // hex.
    ASSERT_EQ(r.size(), 5u);
    const std::string& name = r[0];
    auto wire = hex(r[4]);
    auto tx = Transaction::decode(wire);
    ASSERT_TRUE(tx) << name << ": " << tx.error().to_string();
    // Decoding must lose nothing: encoding the result again has to give the very bytes that were
    // read.
    EXPECT_EQ(base::to_hex(*tx->encode()), r[4]) << name;
    EXPECT_EQ(base::to_hex(*tx->message.encode()), r[3]) << name;

    // Compiling the same instructions again gives the reference's message.
    auto again = Message::compile(key(r[1]), instructions_of(tx->message), tx->message.recent_blockhash);
    ASSERT_TRUE(again) << name;
    EXPECT_EQ(base::to_hex(*again->encode()), r[3]) << name;

    // Signing it with the same keys gives the reference's signatures.
    Transaction ours = Transaction::from_message(std::move(*again));
    for (const auto& s : split(r[2], ',')) {
      Keypair::Seed seed;
      // The column holds one number per signer: "1" stands for a seed of 32 bytes of 1.
      seed.fill(static_cast<uint8_t>(std::stoi(s)));
      ASSERT_TRUE(ours.sign(Keypair::from_seed(seed))) << name;
    }
    auto encoded = ours.encode();
    ASSERT_TRUE(encoded) << name;
    // Ed25519 signatures are deterministic, so the same keys and message must match the reference
    // byte for byte, signatures included.
    EXPECT_EQ(base::to_hex(*encoded), r[4]) << name;
  }
}

}  // namespace
}  // namespace solana
