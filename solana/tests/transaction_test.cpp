/*
 * Follows a transaction from instructions through compiling, signing and encoding to decoding. The
 * round-trip and decoder tests start from one fixed two-signer sample, and the malformed cases
 * patch its wire bytes through offsets that hold for that layout alone, so a change to the sample
 * must be carried into the offsets. The remaining tests build their own instructions to check the
 * size limit, the order of accounts and the largest number of keys.
 */
#include "solana/transaction.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "solana/error.hpp"
#include "solana/programs.hpp"

namespace solana {
namespace {

// A seed of one repeated byte gives the same key pair on every run, so keypair(1) is the same
// payer wherever it appears.
Keypair keypair(uint8_t fill) {
  Keypair::Seed seed;
  seed.fill(fill);
  return Keypair::from_seed(seed);
}

// These 32 bytes are the address itself, not derived from a seed, so account(1) and
// keypair(1).public_key() are different keys.
PublicKey account(uint8_t fill) {
  PublicKey::Bytes b;
  b.fill(fill);
  return PublicKey(b);
}

// Two signers (payer and a read-only co-signer), one instruction.
Transaction sample() {
  Keypair payer = keypair(1), cosigner = keypair(2);
  // The program 0x30 is missing from the account list, yet compiling gives it a key slot, which
  // makes four keys in the message.
  Instruction ix{account(0x30), {AccountMeta::readonly(cosigner.public_key(), true), AccountMeta::writable(account(0x40), false)},
                 {1, 2, 3}};
  Blockhash hash;
  hash.fill(0x77);
  auto m = Message::compile(payer.public_key(), std::span(&ix, 1), hash);
  // EXPECT rather than ASSERT: gtest's fatal macros return without a value, which does not compile
  // in a function returning a Transaction.
  EXPECT_TRUE(m);
  Transaction tx = Transaction::from_message(std::move(*m));
  EXPECT_TRUE(tx.sign(payer));
  EXPECT_TRUE(tx.sign(cosigner));
  return tx;
}

TEST(Transaction, SignsEachSlotAndRoundTrips) {
  Transaction tx = sample();
  ASSERT_EQ(tx.signatures.size(), 2u);
  auto message = *tx.message.encode();
  // Signature i must belong to account_keys[i], and it covers the encoded message only, not the
  // signature list.
  EXPECT_TRUE(verify(tx.message.account_keys[0], message, tx.signatures[0]));
  EXPECT_TRUE(verify(tx.message.account_keys[1], message, tx.signatures[1]));
  auto wire = tx.encode();
  ASSERT_TRUE(wire);
  // The count 2 fits in one byte and each signature takes 64, so the sample's 173-byte message
  // makes 302 bytes.
  EXPECT_EQ(wire->size(), 1 + 2 * 64 + message.size());
  auto back = Transaction::decode(*wire);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, tx);

  // The key of seed 9 is nowhere in the message, so it has no slot and the call must fail.
  auto stranger = tx.sign(keypair(9));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().kind(), solana::Errc::not_a_signer);
  // A non-signing account of the message is no signer either.
  Transaction copy = tx;
  EXPECT_FALSE(copy.sign(keypair(0x40)));
}

TEST(Transaction, DecoderRefusesEveryTruncation) {
  auto wire = *sample().encode();
  // Stops short of the full size: 302 bytes give prefixes of 0 to 301 bytes, the empty input
  // included.
  for (size_t n = 0; n < wire.size(); ++n) {
    auto r = Transaction::decode(base::ByteView(wire).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().kind(), solana::Errc::malformed) << n;
  }
}

// Offsets in the sample's wire form: 1 count byte, two signatures, then the message.
constexpr size_t kMsg = 1 + 2 * 64;
// 129 + 3 = 132, past the header bytes for signers, read-only signers and read-only non-signers,
// here 2, 1 and 1.
constexpr size_t kKeys = kMsg + 3;          // account key count
constexpr size_t kHash = kKeys + 1 + 4 * 32;  // four keys: payer, cosigner, 0x40, program
// 261 + 32 = 293. After it come the program index at 294, the account count at 295, two account
// indexes, the data count at 298 and three data bytes.
constexpr size_t kIx = kHash + 32;           // instruction count

TEST(Transaction, DecoderRefusesMalformedTransactions) {
  const base::Bytes good = *sample().encode();
  // Guards the offsets: if the sample's layout moved, the edits below would hit other bytes and a
  // refusal would prove nothing about the named case.
  ASSERT_EQ(good[kKeys], 4);
  ASSERT_EQ(good[kIx], 1);
  // Dropping to one signature also erases its 64 bytes, so only the header's 2 signers disagree.
  // The bytes 0x82 0x00 still spell 2, just longer than needed. Raising the last header byte to 3
  // asks for 2 + 3 = 5 keys where there are 4.
  struct Case {
    const char* name;
    std::function<void(base::Bytes&)> edit;
    solana::Errc kind;
  } cases[] = {
      {"trailing byte", [](base::Bytes& b) { b.push_back(0); }, solana::Errc::malformed},
      {"versioned message", [](base::Bytes& b) { b[kMsg] = 0x80; }, solana::Errc::unsupported_version},
      {"one signature for two signers", [](base::Bytes& b) { b[0] = 1; b.erase(b.begin() + 1, b.begin() + 65); },
       solana::Errc::malformed},
      {"signature count beyond the input", [](base::Bytes& b) { b[0] = 0x7f; }, solana::Errc::malformed},
      {"signature count not in shortest form",
       [](base::Bytes& b) { b[0] = 0x82; b.insert(b.begin() + 1, 0x00); }, solana::Errc::malformed},
      {"no signer required", [](base::Bytes& b) { b[0] = 0; b.erase(b.begin() + 1, b.begin() + 129); b[1] = 0; },
       solana::Errc::malformed},
      {"every signer read-only", [](base::Bytes& b) { b[kMsg + 1] = 2; }, solana::Errc::malformed},
      {"header names more accounts than there are", [](base::Bytes& b) { b[kMsg + 2] = 3; }, solana::Errc::malformed},
      {"key count beyond the input", [](base::Bytes& b) { b[kKeys] = 0x7f; }, solana::Errc::malformed},
      {"duplicate key", [](base::Bytes& b) { std::copy_n(b.begin() + kKeys + 1 + 64, 32, b.begin() + kKeys + 1 + 96); },
       solana::Errc::malformed},
      {"program index out of range", [](base::Bytes& b) { b[kIx + 1] = 4; }, solana::Errc::malformed},
      {"fee payer as program", [](base::Bytes& b) { b[kIx + 1] = 0; }, solana::Errc::malformed},
      {"account index out of range", [](base::Bytes& b) { b[kIx + 3] = 200; }, solana::Errc::malformed},
      {"instruction account count beyond the input", [](base::Bytes& b) { b[kIx + 2] = 100; }, solana::Errc::malformed},
      {"instruction data count beyond the input", [](base::Bytes& b) { b[kIx + 5] = 4; }, solana::Errc::malformed},
      {"instruction count beyond the input", [](base::Bytes& b) { b[kIx] = 2; }, solana::Errc::malformed},
  };
  for (const auto& c : cases) {
    // Some edits insert or erase bytes, so each case needs a fresh copy for the offsets to hold.
    base::Bytes b = good;
    c.edit(b);
    auto r = Transaction::decode(b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
  }
}

TEST(Transaction, EncoderRefusesWhatNoClusterTakes) {
  Keypair payer = keypair(1);
  // 1100 data bytes make a 1205-byte message. The count byte and one signature bring it to 1270,
  // over Solana's limit of 1232.
  Instruction ix{account(0x30), {}, base::Bytes(1100, 0xab)};
  auto m = Message::compile(payer.public_key(), std::span(&ix, 1), Blockhash{});
  ASSERT_TRUE(m);
  Transaction tx = Transaction::from_message(std::move(*m));
  auto wire = tx.encode();
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().kind(), solana::Errc::too_large);
  // The message alone still encodes: it is the transaction that is too large.
  EXPECT_TRUE(tx.message.encode());
}

TEST(Message, CompileGroupsAccountsAndKeepsFirstAppearance) {
  PublicKey payer = account(1), signer_w = account(2), signer_r = account(3), plain_w = account(4), plain_r = account(5);
  PublicKey program = account(6);
  std::vector<Instruction> ixs = {
      {program, {AccountMeta::readonly(plain_r, false), AccountMeta::writable(plain_w, false),
                 AccountMeta::readonly(signer_r, true), AccountMeta::readonly(signer_w, true)}, {}},
      // signer_w becomes writable by its second mention; the payer named read-only stays writable.
      {program, {AccountMeta::writable(signer_w, false), AccountMeta::readonly(payer, false)}, {7}},
  };
  auto m = Message::compile(payer, ixs, Blockhash{});
  ASSERT_TRUE(m);
  // Writable signers, read-only signers, writable others, read-only others. The program precedes
  // plain_r because an instruction's program counts as appearing before its accounts.
  std::vector<PublicKey> expect = {payer, signer_w, signer_r, plain_w, program, plain_r};
  EXPECT_EQ(m->account_keys, expect);
  // Of three signers the last is read-only, and so are the last two of all six keys, which leaves
  // indexes 0, 1 and 3 writable.
  EXPECT_EQ(m->header, (MessageHeader{3, 1, 2}));
  EXPECT_EQ(m->instructions[0].program_id_index, 4);
  EXPECT_EQ(m->instructions[0].accounts, (std::vector<uint8_t>{5, 3, 2, 1}));
  EXPECT_EQ(m->instructions[1].accounts, (std::vector<uint8_t>{1, 0}));
  const bool writable[] = {true, true, false, true, false, false};
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(m->is_writable(i), writable[i]) << i;
}

TEST(Message, CompileRefusesMoreAccountsThanOneByteIndexes) {
  Instruction ix{account(0xee), {}, {}};
  for (int i = 0; i < 255; ++i) {
    // Only byte 0 varies, from 0 to 254, so the keys are distinct. Repeated keys would share a
    // slot and the total would fall short.
    PublicKey::Bytes b{};
    b[0] = static_cast<uint8_t>(i);
    b[1] = 0xaa;
    ix.accounts.push_back(AccountMeta::readonly(PublicKey(b), false));
  }
  // payer + program + 254 accounts = 256 keys: the most an index can name.
  ix.accounts.pop_back();
  EXPECT_TRUE(Message::compile(account(1), std::span(&ix, 1), Blockhash{}));
  // The 257th key would need index 256, which a uint8_t cannot hold.
  ix.accounts.push_back(AccountMeta::readonly(account(0xdd), false));
  auto r = Message::compile(account(1), std::span(&ix, 1), Blockhash{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), solana::Errc::invalid_message);
}

}  // namespace
}  // namespace solana
