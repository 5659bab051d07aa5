// POST /wallet/x402/pay against a fake trading JSON-RPC endpoint on 127.0.0.1.
#include "routes/x402_routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "base/base58.hpp"
#include "base/base64.hpp"
#include "http/client.hpp"
#include "http/fake_server.hpp"
#include "node_loop_fake.hpp"
#include "support/run_coroutine.hpp"
#include "services/token_account.hpp"
#include "solana/programs.hpp"
#include "solana/transaction.hpp"

namespace {

using api_test::ApiHarness;
using nlohmann::json;

using api_test::kSecret;
// The fake endpoint hands this value out and the signed transaction must carry it, which ties the
// two together.
const std::string kPaymentBlockhash = "Udf5rTTTfiQGstoHtf6TsUfo9zHjN2zjo9kF49vebzH";
const std::string kMainnet = "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp";
const std::string kDevnet = "solana:EtWTRABZaYq6iMfeYKouRu166VU2xqa1";

// Base58 text of 32 equal bytes, so key(5) and key(9) are two different well-formed addresses.
std::string key(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return solana::PublicKey(b).to_base58();
}
const std::string kPayTo = key(5);

// The trading endpoint. The server's handler reads status and reply and appends to bodies under
// the mutex, so tests take the same lock to touch them. The server is declared last: it starts
// once the other members exist and is destroyed before them.
struct PaymentRpc {
  std::mutex mutex;
  unsigned status = 200;
  std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":5},"value":{"blockhash":")" + kPaymentBlockhash +
                      R"(","lastValidBlockHeight":9}}})";
  std::vector<std::string> bodies;
  http_test::FakeServer server{[this](const http_test::Seen& s) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    bodies.push_back(s.body);
    return http_test::reply(status, reply, "Content-Type: application/json\r\n");
  }};
};

// Keeps the node's key at hand so that a test can verify what the route signed. The harness is
// declared after rpc and so goes away before the endpoint it points at.
struct X402 : ::testing::Test {
  PaymentRpc rpc;
  std::unique_ptr<ApiHarness> h;
  protocol::ed25519::SigningKey node_key = protocol::ed25519::SigningKey::from_seed(protocol::ed25519::Seed{7});

  void SetUp() override {
    // The mesh endpoint is not the one asked.
    api::ApiStateOptions o = api_test::with_config(
        {.rpc_url = "http://127.0.0.1:9/", .api_secret = kSecret, .trade_rpc_url = rpc.server.url("/")});
    auto k = std::make_shared<const protocol::ed25519::SigningKey>(node_key);
    o.agent_id = k->public_key();
    o.signing_key = k;
    h = std::make_unique<ApiHarness>(std::move(o));
    // The client needs the executor of the harness, so it can be set only once the harness exists.
    h->parts.state->http_client = std::make_shared<http::Client>(h->io.get_executor());
    // The endpoint is on 127.0.0.1, which alone would mean devnet.
    h->parts.state->trade_rpc_is_mainnet = true;
  }

  // Takes the document already encoded, so a case can also send text that is no base64 at all.
  // Passing nullopt as the token makes the call without the secret.
  api::Response pay(std::string document_b64, std::optional<std::string> token = kSecret) {
    std::string body = json{{"payment_required_b64", std::move(document_b64)}}.dump();
    return test_support::run(h->io, api_test::routed(api::x402_pay, h->state(), api_test::json_post("/wallet/x402/pay", body, token)));
  }
};

std::string b64_text(std::string_view text) { return base::base64::encode(base::as_bytes(text)); }
std::string b64(const json& doc) { return b64_text(doc.dump()); }

// The smallest offer the route accepts. The amount is a json value rather than a string so that a
// case can give it the wrong type, and there is no asset, which selects the USDC mint of the
// network.
json entry(json amount, std::string network = kMainnet) {
  return {{"scheme", "exact"}, {"network", std::move(network)}, {"payTo", kPayTo}, {"amount", std::move(amount)}};
}
json document(json accepts) { return {{"x402Version", 2}, {"accepts", std::move(accepts)}}; }

// Each case spoils one thing, and the whole body is compared, so a refusal for another reason
// fails the test. The edges are exact: "{}" encodes to "e30=", and cutting it to "e30" loses the
// padding; 18446744073709551616 is 2^64, one more than 64 bits hold; 10000001 is one above the
// cap.
TEST_F(X402, RefusalsOfTheDocument) {
  json no_pay_to = entry("1");
  no_pay_to.erase("payTo");
  // A member of the wrong type is answered like a missing one, whereas a string that is no key
  // gets an error of its own.
  json pay_to_number = entry("1");
  pay_to_number["payTo"] = 5;
  json bad_pay_to = entry("1");
  bad_pay_to["payTo"] = "not-a-key";
  json bad_asset = entry("1");
  // These four characters are the ones the Base58 alphabet leaves out.
  bad_asset["asset"] = "0OIl";
  json no_amount = entry("1");
  no_amount.erase("amount");
  const struct {
    std::string name;
    std::string document_b64;
    std::string body;
  } cases[] = {
      {"not base64", "%%%", R"({"error":"payment_required_b64: invalid base64"})"},
      {"unpadded base64", b64_text("{}").substr(0, 3), R"({"error":"payment_required_b64: invalid base64"})"},
      {"not JSON", b64_text("accepts"), R"({"error":"payment_required_b64: invalid JSON"})"},
      {"no accepts", b64(json{{"x402Version", 2}}), R"({"error":"payment_required: missing accepts array"})"},
      {"accepts not an array", b64(document(json::object())), R"({"error":"payment_required: missing accepts array"})"},
      {"a JSON array, not an object", b64(json::array()), R"({"error":"payment_required: missing accepts array"})"},
      {"only the other network", b64(document(json::array({entry("1", kDevnet)}))),
       R"({"error":"no compatible Solana exact-scheme entry in accepts","expected_network":")" + kMainnet + "\"}"},
      {"another scheme", b64(document(json::array({json{{"scheme", "upto"}, {"network", kMainnet}, {"payTo", kPayTo}, {"amount", "1"}}}))),
       R"({"error":"no compatible Solana exact-scheme entry in accepts","expected_network":")" + kMainnet + "\"}"},
      {"no payTo", b64(document(json::array({no_pay_to}))), R"({"error":"accepted entry missing payTo"})"},
      {"payTo a number", b64(document(json::array({pay_to_number}))), R"({"error":"accepted entry missing payTo"})"},
      {"payTo not a key", b64(document(json::array({bad_pay_to}))), R"({"error":"payTo: invalid Solana pubkey"})"},
      {"asset not a key", b64(document(json::array({bad_asset}))), R"({"error":"asset: invalid mint pubkey"})"},
      {"no amount", b64(document(json::array({no_amount}))), R"({"error":"accepted entry missing or invalid amount"})"},
      {"amount a number", b64(document(json::array({entry(1000)}))), R"({"error":"accepted entry missing or invalid amount"})"},
      {"amount negative", b64(document(json::array({entry("-1")}))), R"({"error":"accepted entry missing or invalid amount"})"},
      {"amount above 64 bits", b64(document(json::array({entry("18446744073709551616")}))),
       R"({"error":"accepted entry missing or invalid amount"})"},
      {"amount above the cap", b64(document(json::array({entry("10000001")}))),
       R"({"amount_micro":10000001,"error":"payment amount exceeds MAX_X402_PAYMENT_MICRO","max_micro":10000000})"},
  };
  for (const auto& c : cases) {
    api::Response r = pay(c.document_b64);
    EXPECT_EQ(r.status, 400u) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  std::lock_guard lock(rpc.mutex);
  EXPECT_TRUE(rpc.bodies.empty());  // no refused document reaches the network
}

TEST_F(X402, MasterSecretRequired) {
  // The document is a valid one, so only the missing secret can cause the refusal.
  api::Response r = pay(b64(document(json::array({entry("1")}))), std::nullopt);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
}

// Unwraps the answer layer by layer: payment_signature is base64 of a JSON document, whose
// payload.transaction is base64 of the wire transaction. That transaction is then checked down to
// its instructions and accounts.
TEST_F(X402, SignsATransferFromTheNodeWallet) {
  // Placed first in accepts, so success shows that the route searches for a matching entry instead
  // of taking the first.
  json other_network = entry("1", kDevnet);
  // Exactly the cap, which is still allowed. With six decimals it is the 10.0 of amount_usdc.
  json chosen = entry("10000000");
  // A member the transfer has no use for; it must still come back in the accepted entry.
  chosen["maxTimeoutSeconds"] = 60;
  // Spaces and a newline around the text are trimmed.
  api::Response r = pay("  " + b64(document(json::array({other_network, chosen}))) + "\n");
  ASSERT_EQ(r.status, 200u) << r.body;
  json reply = json::parse(r.body);
  EXPECT_TRUE(r.body.starts_with(R"({"amount_micro":10000000,"amount_usdc":10.0,"network":")" + kMainnet +
                                 R"(","pay_to":")" + kPayTo + R"(","payment_signature":")"))
      << r.body;
  {
    std::lock_guard lock(rpc.mutex);
    // The blockhash is the one thing asked of the endpoint; the route returns the signed
    // transaction without sending it there.
    ASSERT_EQ(rpc.bodies.size(), 1u);
    EXPECT_EQ(rpc.bodies[0],
              R"({"id":1,"jsonrpc":"2.0","method":"getLatestBlockhash","params":[{"commitment":"confirmed"}]})");
  }

  auto doc_text = base::base64::decode(reply["payment_signature"].get<std::string>());
  ASSERT_TRUE(doc_text);
  const std::string doc_string(doc_text->begin(), doc_text->end());
  // Member order is checked on the raw text, because parsing into json sorts the members and would
  // hide a different order.
  EXPECT_TRUE(doc_string.starts_with(R"({"accepted":{"amount":"10000000","maxTimeoutSeconds":60,)")) << doc_string;
  json doc = json::parse(doc_string);
  // The items come out sorted, so this comparison proves the exact set of members, with none
  // extra, and says nothing of their order in the text.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"accepted", "network", "payload", "scheme", "x402Version"}));
  EXPECT_EQ(doc["accepted"], chosen);
  EXPECT_EQ(doc["network"], kMainnet);
  EXPECT_EQ(doc["scheme"], "exact");
  EXPECT_EQ(doc["x402Version"], 2);

  auto wire = base::base64::decode(doc["payload"]["transaction"].get<std::string>());
  ASSERT_TRUE(wire);
  auto tx = solana::Transaction::decode(*wire);
  ASSERT_TRUE(tx) << tx.error().to_string();
  const solana::PublicKey payer(node_key.public_key());
  ASSERT_EQ(tx->signatures.size(), 1u);
  // Solana takes the fee from the first account, so the node's own wallet pays.
  EXPECT_EQ(tx->message.account_keys[0], payer);
  EXPECT_EQ(base::base58::encode(tx->message.recent_blockhash), kPaymentBlockhash);
  // A signature covers the encoded message and not the whole transaction, hence the message is
  // encoded again before verifying.
  auto message = tx->message.encode();
  ASSERT_TRUE(message);
  EXPECT_TRUE(solana::verify(payer, *message, tx->signatures[0]));

  const auto& ixs = tx->message.instructions;
  ASSERT_EQ(ixs.size(), 3u);
  // An instruction names its program by an index into the account keys of the message, and its
  // accounts in the same way.
  auto program = [&](size_t i) { return tx->message.account_keys[ixs[i].program_id_index]; };
  EXPECT_EQ(program(0), solana::kComputeBudgetProgram);
  // Sets the compute unit limit, little-endian: 0x9c40 is 40000.
  EXPECT_EQ(ixs[0].data, (base::Bytes{2, 0x40, 0x9c, 0, 0}));
  EXPECT_EQ(program(1), solana::kComputeBudgetProgram);
  // Sets the price per compute unit to 5, as eight little-endian bytes.
  EXPECT_EQ(ixs[1].data, (base::Bytes{3, 5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(program(2), solana::kTokenProgram);
  // A checked transfer: the tag, then the amount as eight little-endian bytes, 0x989680 being
  // 10000000, then the decimals of the mint.
  EXPECT_EQ(ixs[2].data, (base::Bytes{12, 0x80, 0x96, 0x98, 0, 0, 0, 0, 0, 6}));
  ASSERT_EQ(ixs[2].accounts.size(), 4u);
  auto account = [&](size_t i) { return tx->message.account_keys[ixs[2].accounts[i]]; };
  const solana::PublicKey pay_to = *solana::PublicKey::from_base58(kPayTo);
  // The token program expects source, mint, destination and owner in this order. Source and
  // destination are the token accounts derived from each wallet and the mint, not the wallets
  // themselves.
  EXPECT_EQ(account(0), services::derive_ata(payer, services::kMainnetUsdcMint));
  EXPECT_EQ(account(1), services::kMainnetUsdcMint);
  EXPECT_EQ(account(2), services::derive_ata(pay_to, services::kMainnetUsdcMint));
  EXPECT_EQ(account(3), payer);
  EXPECT_TRUE(tx->message.is_writable(ixs[2].accounts[0]));
  // The mint is only read; the two token accounts change their balances and must be writable.
  EXPECT_FALSE(tx->message.is_writable(ixs[2].accounts[1]));
  EXPECT_TRUE(tx->message.is_writable(ixs[2].accounts[2]));
}

TEST_F(X402, AnAssetOfTheOfferAndDevnet) {
  // The network expected in accepts follows this flag and not the endpoint's address, so switching
  // it makes devnet offers match.
  h->parts.state->trade_rpc_is_mainnet = false;
  // Zero is a valid amount, unlike the negative or missing ones refused above.
  json e = entry("0", kDevnet);
  e["asset"] = key(9);
  api::Response r = pay(b64(document(json::array({e}))));
  ASSERT_EQ(r.status, 200u) << r.body;
  json reply = json::parse(r.body);
  EXPECT_EQ(reply["network"], kDevnet);
  EXPECT_EQ(reply["amount_micro"], 0);
  auto doc = json::parse(base::base64::decode(reply["payment_signature"].get<std::string>()).value());
  auto tx = solana::Transaction::decode(*base::base64::decode(doc["payload"]["transaction"].get<std::string>()));
  ASSERT_TRUE(tx);
  const auto& transfer = tx->message.instructions.at(2);
  EXPECT_EQ(tx->message.account_keys[transfer.accounts.at(1)].to_base58(), key(9));
  // The last byte holds the decimals, which stay 6 for a mint named by the offer too.
  EXPECT_EQ(transfer.data.back(), 6);

  // Without an asset, devnet's USDC.
  r = pay(b64(document(json::array({entry("1", kDevnet)}))));
  ASSERT_EQ(r.status, 200u) << r.body;
  doc = json::parse(base::base64::decode(json::parse(r.body)["payment_signature"].get<std::string>()).value());
  tx = solana::Transaction::decode(*base::base64::decode(doc["payload"]["transaction"].get<std::string>()));
  EXPECT_EQ(tx->message.account_keys[tx->message.instructions.at(2).accounts.at(1)], services::kDevnetUsdcMint);
}

TEST_F(X402, BlockhashFailureIs502) {
  {
    // The lock must be released before the call, since the handler needs the same mutex to answer.
    std::lock_guard lock(rpc.mutex);
    // The HTTP status stays 200, so the failure lies in the JSON-RPC body alone. The route turns
    // it into a 502 and quotes the error object.
    rpc.reply = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"busy"}})";
  }
  api::Response r = pay(b64(document(json::array({entry("1")}))));
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(json::parse(r.body)["error"],
            R"(blockhash fetch failed: RPC getLatestBlockhash error: {"code":-32005,"message":"busy"})");
}

}  // namespace
