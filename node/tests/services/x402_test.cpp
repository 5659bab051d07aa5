/*
 * Tests the path from an x402 payment document to a signed Solana payment. choose_offer decodes a
 * base64 JSON document and picks one entry for the wanted network, payable holds the amount cap,
 * payment_transaction builds and signs the wire bytes, and payment_document renders the answer.
 * The helpers build documents and repeatable keys, so the tests need no network and share no
 * state. Signed bytes are compared with stored vectors; refusals are compared by their OfferErrc
 * kind.
 */
#include "services/x402.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "base/base64.hpp"
#include "base/testing/vectors.hpp"
#include "services/token_account.hpp"
#include "solana/programs.hpp"
#include "solana/transaction.hpp"

namespace services::x402 {
namespace {

using nlohmann::json;

// Fills the whole seed with one byte, so a small number names a key and gives the same key in
// every run. The vector rows depend on this: their first column is that byte.
solana::Keypair keypair(uint8_t fill) {
  solana::Keypair::Seed seed;
  seed.fill(fill);
  return solana::Keypair::from_seed(seed);
}

std::string b64(const json& doc) { return base::base64::encode(base::as_bytes(doc.dump())); }

// Leaves out "asset", so a chosen entry gets the USDC mint of its network. The amount is a string
// because a JSON number is refused as invalid_amount.
json entry(std::string network, std::string pay_to, std::string amount) {
  return {{"scheme", "exact"}, {"network", std::move(network)}, {"payTo", std::move(pay_to)}, {"amount", std::move(amount)}};
}

// Transactions that @solana/web3.js and @solana/spl-token built and signed
// (tests/interop/solana/crosscheck.mjs) for fixed payer keys.
TEST(X402, MatchesTheReferenceByteForByte) {
  auto rows = base::testing::read_vectors(std::string(PELLUM_SOURCE_DIR) + "/node/tests/services/vectors/x402_payment.txt");
  // Without a lower bound, an empty set of rows would skip the loop and pass.
  ASSERT_GE(rows.size(), 4u);
  for (const auto& r : rows) {
    // Columns: payer's fill byte, payee, mint, amount, blockhash, and the expected transaction in
    // base64.
    ASSERT_EQ(r.size(), 6u);
    Offer offer;
    offer.pay_to = *solana::PublicKey::from_base58(r[1]);
    offer.mint = *solana::PublicKey::from_base58(r[2]);
    offer.amount = std::stoull(r[3]);
    auto wire = payment_transaction(keypair(static_cast<uint8_t>(std::stoi(r[0]))), offer, *solana::parse_blockhash(r[4]));
    ASSERT_TRUE(wire) << wire.error().to_string();
    // Comparing signed bytes works because Ed25519 signatures are deterministic: the same key and
    // message give the same signature.
    EXPECT_EQ(base::base64::encode(*wire), r[5]) << r[3];
  }
}

TEST(X402, PicksTheExactEntryOfTheNodesNetwork) {
  const std::string pay_to = keypair(2).public_key().to_base58();
  json doc = {{"x402Version", 2},
              {"accepts", json::array({
                              {{"scheme", "upto"}, {"network", network_id(true)}, {"payTo", pay_to}, {"amount", "1"}},
                              entry(std::string(network_id(false)), pay_to, "2"),
                              entry(std::string(network_id(true)), pay_to, "3"),
                              entry(std::string(network_id(true)), pay_to, "4"),
                          })}};
  auto mainnet = choose_offer(b64(doc), true);
  ASSERT_TRUE(mainnet);
  // Entry 0 has the right network but the scheme "upto", and entry 1 is for devnet. Entries 2 and
  // 3 both fit, and the earlier one wins, so the amount is 3 and not 4.
  EXPECT_EQ(mainnet->amount, 3u);
  EXPECT_EQ(mainnet->mint, kMainnetUsdcMint);
  // The chosen entry is kept whole, since payment_document sends it back under "accepted".
  EXPECT_EQ(mainnet->accepted, doc["accepts"][2]);
  auto devnet = choose_offer(b64(doc), false);
  ASSERT_TRUE(devnet);
  EXPECT_EQ(devnet->amount, 2u);
  EXPECT_EQ(devnet->mint, kDevnetUsdcMint);
}

TEST(X402, DeepDocumentsAreRefused) {
  // The brackets balance, so the text is valid JSON and only its depth can be the reason for
  // refusal. It is put together as a string because dump() on a value this deep would itself
  // recurse once per level.
  std::string deep = R"({"accepts":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}";
  auto r = choose_offer(base::base64::encode(base::as_bytes(deep)), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OfferErrc::invalid_json);
}

// Each refusal of a document is its own kind, which the route words its
// answer by. The cap is held by `payable`, on an offer that keeps the amount
// asked, and the signing refuses what it refuses.
TEST(X402, RefusalKinds) {
  const std::string net(network_id(true));
  const std::string pay_to = keypair(2).public_key().to_base58();
  auto one = [](json e) { return b64(json{{"accepts", json::array({std::move(e)})}}); };
  // Starts from an entry that would be payable and replaces or adds a single key, so a refusal can
  // only come from that key.
  auto with = [&](const char* key, json value) {
    json e = entry(net, pay_to, "5");
    e[key] = std::move(value);
    return one(std::move(e));
  };
  json no_pay_to = entry(net, pay_to, "5");
  no_pay_to.erase("payTo");
  // The amounts sit on the limits: 10000000 is still payable and 10000001 is not, while
  // 18446744073709551616 is 2^64, one more than 64 unsigned bits hold. "0OIl" consists of the four
  // characters that base58 leaves out.
  const struct {
    const char* name;
    std::string document;
    std::optional<OfferErrc> kind;  // none: the offer is payable
  } cases[] = {
      {"payable", one(entry(net, pay_to, "10000000")), std::nullopt},
      {"not base64", "not base64!", OfferErrc::invalid_base64},
      {"not JSON", base::base64::encode(base::as_bytes(std::string("{"))), OfferErrc::invalid_json},
      {"no accepts", b64(json{{"x402Version", 2}}), OfferErrc::missing_accepts},
      {"accepts not a list", b64(json{{"accepts", "x"}}), OfferErrc::missing_accepts},
      {"another network only", one(entry(std::string(network_id(false)), pay_to, "5")), OfferErrc::no_compatible_entry},
      {"no payTo", one(no_pay_to), OfferErrc::missing_pay_to},
      {"payTo a number", with("payTo", 7), OfferErrc::missing_pay_to},
      {"payTo not a key", with("payTo", "0OIl"), OfferErrc::invalid_pay_to},
      {"asset not a key", with("asset", "0OIl"), OfferErrc::invalid_asset},
      {"amount a number", with("amount", 5), OfferErrc::invalid_amount},
      {"amount negative", with("amount", "-5"), OfferErrc::invalid_amount},
      {"amount above 64 bits", with("amount", "18446744073709551616"), OfferErrc::invalid_amount},
      {"amount above the cap", with("amount", "10000001"), OfferErrc::amount_too_large},
  };
  const solana::Blockhash blockhash{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = choose_offer(c.document, true);
    // All kinds but amount_too_large must come from choose_offer itself. An offer above the cap
    // has to pass it, so that the later steps can refuse it.
    if (c.kind && *c.kind != OfferErrc::amount_too_large) {
      ASSERT_FALSE(offer);
      EXPECT_EQ(offer.error().kind(), *c.kind) << offer.error().to_string();
      continue;
    }
    ASSERT_TRUE(offer) << offer.error().to_string();
    auto capped = payable(*offer);
    auto wire = payment_transaction(keypair(1), *offer, blockhash);
    if (!c.kind) {
      EXPECT_TRUE(capped);
      EXPECT_TRUE(wire) << wire.error().to_string();
      continue;
    }
    EXPECT_EQ(offer->amount, 10000001u) << "the refusal can say what was asked";
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().kind(), OfferErrc::amount_too_large);
    // The signing checks the cap by itself, so a caller that forgets payable still gets no signed
    // bytes.
    ASSERT_FALSE(wire) << "above the cap is never signed";
    EXPECT_EQ(wire.error().kind(), OfferErrc::amount_too_large);
  }
}

TEST(X402, PaymentDocumentKeysAscending) {
  Offer offer;
  offer.accepted = entry("n", "p", "5");
  // The bytes 1, 2, 3 are "AQID" in base64. The outer network is the argument "solana:x", not the
  // "n" of the accepted entry. Keys come out sorted because nlohmann::json keeps objects in a
  // std::map, whatever order entry() lists them in.
  std::string doc = payment_document(offer, "solana:x", base::Bytes{1, 2, 3});
  EXPECT_EQ(doc,
            R"({"accepted":{"amount":"5","network":"n","payTo":"p","scheme":"exact"},"network":"solana:x",)"
            R"("payload":{"transaction":"AQID"},"scheme":"exact","x402Version":2})");
}

}  // namespace
}  // namespace services::x402
