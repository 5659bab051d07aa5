/*
 * Checks when a Solana transaction counts as the payment of a challenge. The first tests hand
 * transactions built by the JSON helpers straight to transaction_pays; the fixture tests send the
 * same shapes through verify_payment, the RPC client and a fake HTTP server. A payment is a
 * transaction that did not fail, names the reference among its account keys and moves at least the
 * amount to the recipient, at the top level or in an inner instruction. The transfer may come in
 * parsed or raw form, so the helpers build both.
 */
#include "services/mpp_payment.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base58.hpp"
#include "base/base64.hpp"
#include "http/client.hpp"
#include "http/fake_server.hpp"
#include "http/solana_rpc_transport.hpp"
#include "support/run_coroutine.hpp"
#include "solana/programs.hpp"

namespace services::mpp {
namespace {

using nlohmann::json;

// Fills all 32 bytes with one value, which gives a well-formed key that is the same on every run.
// Accounts with different fills never compare equal, so a row that mixes up source, recipient and
// payer shows it.
std::string key(uint8_t fill) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(fill);
  return solana::PublicKey(bytes).to_base58();
}

const std::string kRecipient = key(1);
const std::string kReference = key(2);
const std::string kPayer = key(3);
const std::string kSource = key(4);
const std::string kOther = key(5);
const std::string kToken = solana::kTokenProgram.to_base58();
// The amount due, in the token's base units. It is a lower bound and not an exact price: 999999
// does not pay, 1000000 and more do.
constexpr uint64_t kFee = 1000000;

// The key filled with 9 takes the mint's place, the same key the transferChecked row names as its
// mint.
MppChallenge payment_challenge() { return MppChallenge{kRecipient, key(9), kReference, kFee, 1120}; }

// The shape a jsonParsed reply gives a token instruction: the program by name and by id, then the
// decoded type and its info. The type stays a parameter so that a row can pass one that is no
// transfer, such as mintTo.
json parsed_transfer(std::string type, json info) {
  return {{"program", "spl-token"}, {"programId", kToken}, {"parsed", {{"type", std::move(type)}, {"info", std::move(info)}}}};
}
// The amount is text, as in the RPC's own replies, which lets the rows try signs, exponents, an
// empty string and values beyond 64 bits.
json transfer_to(const std::string& destination, std::string amount) {
  return parsed_transfer("transfer", {{"source", kSource}, {"destination", destination}, {"amount", std::move(amount)},
                                      {"authority", kPayer}});
}

// SPL Token Transfer data: tag 3, then the amount little-endian (`size` bytes in all).
base::Bytes transfer_data(uint8_t tag, uint64_t amount, size_t size = 9) {
  base::Bytes d{tag};
  // Lowest byte first: 1000000 is 0xF4240, so the bytes after the tag are 40 42 0F and five zeros.
  for (int i = 0; i < 8; ++i) d.push_back(static_cast<uint8_t>(amount >> (8 * i)));
  // Nine bytes hold the tag and the whole amount. A size of 8 cuts the amount's top byte, and 10
  // adds a zero byte where TransferChecked carries its decimals.
  d.resize(size);
  return d;
}

// The account keys every raw case uses: payer, source, recipient, reference, token program.
json account_keys() { return json::array({kPayer, kSource, kRecipient, kReference, kToken}); }

// The program and the accounts are indices into the transaction's account keys, not keys
// themselves. They are passed as JSON so that a row can give an index of -1 or one past the end of
// the list.
json raw(json program_index, json accounts, std::string data) {
  return {{"programIdIndex", std::move(program_index)}, {"accounts", std::move(accounts)}, {"data", std::move(data)}};
}
// Against account_keys(), index 4 is the token program, and 1, 2, 0 are source, recipient and
// payer. That is the order of a token transfer: source, destination, authority. Swapping the first
// two sends the tokens to kSource, which does not pay.
json raw_transfer(uint64_t amount) { return raw(4, {1, 2, 0}, base::base58::encode(transfer_data(3, amount))); }

// The defaults describe a transaction that succeeded: a null err, no inner instructions and the
// usual keys with the reference among them. A row overrides just the part it tests.
json transaction(json instructions, json inner = json::array(), json keys = account_keys(), json err = nullptr) {
  json tx = {{"transaction", {{"message", {{"accountKeys", std::move(keys)}, {"instructions", std::move(instructions)}}}}},
             {"meta", {{"err", std::move(err)}, {"innerInstructions", std::move(inner)}}}};
  return tx;
}

// Near misses stand next to rows that pay, so a loosened rule fails at least one of them. The
// largest 64-bit amount, 18446744073709551615, pays, while one more does not fit and is refused.
// When an instruction has both forms, a parsed amount that is too small does not hide a raw
// transfer that pays, but a parsed program name other than the token program's rules out the raw
// fields too.
TEST(MppPayment, TheRulesOfAPayment) {
  // A jsonParsed reply lists each account key as an object with its flags, other encodings as a
  // bare string. The reference and the raw indices have to resolve through either form.
  json keys_as_objects = json::array();
  for (const auto& k : account_keys()) keys_as_objects.push_back({{"pubkey", k}, {"signer", false}, {"writable", true}});
  // A parsed instruction with no info at all. It has to be passed over without an error, so that a
  // transfer after it or among the inner instructions is still found.
  json compute = {{"program", "compute-budget"}, {"parsed", {{"type", "setComputeUnitLimit"}}}};
  const struct {
    std::string name;
    json tx;
    bool pays;
  } cases[] = {
      {"parsed transfer of the fee", transaction(json::array({transfer_to(kRecipient, "1000000")})), true},
      {"one base unit less", transaction(json::array({transfer_to(kRecipient, "999999")})), false},
      {"more than the fee", transaction(json::array({transfer_to(kRecipient, "18446744073709551615")})), true},
      {"to another account", transaction(json::array({transfer_to(kOther, "1000000")})), false},
      {"a leading plus", transaction(json::array({transfer_to(kRecipient, "+1000000")})), true},
      {"a leading minus", transaction(json::array({transfer_to(kRecipient, "-1000000")})), false},
      {"an exponent", transaction(json::array({transfer_to(kRecipient, "1e6")})), false},
      {"empty", transaction(json::array({transfer_to(kRecipient, "")})), false},
      {"above 64 bits", transaction(json::array({transfer_to(kRecipient, "18446744073709551616")})), false},
      {"a number, not a text", transaction(json::array({parsed_transfer("transfer", {{"destination", kRecipient}, {"amount", kFee}})})),
       false},
      {"transferChecked, amount in tokenAmount",
       transaction(json::array({parsed_transfer("transferChecked", {{"destination", kRecipient},
                                                        {"mint", key(9)},
                                                        {"tokenAmount", {{"amount", "1000000"}, {"decimals", 6}}}})})),
       true},
      {"transferChecked, bad amount falls back to tokenAmount",
       transaction(json::array({parsed_transfer("transferChecked", {{"destination", kRecipient},
                                                        {"amount", "x"},
                                                        {"tokenAmount", {{"amount", "1000000"}}}})})),
       true},
      {"another parsed type", transaction(json::array({parsed_transfer("mintTo", {{"destination", kRecipient}, {"amount", "1000000"}})})),
       false},
      {"another program, even with raw transfer fields",
       transaction(json::array({json{{"program", "system"}, {"programIdIndex", 4}, {"accounts", {1, 2, 0}},
                         {"data", base::base58::encode(transfer_data(3, kFee))}}})),
       false},
      {"after an instruction that is not a payment", transaction(json::array({compute, transfer_to(kRecipient, "1000000")})), true},
      {"only among the inner instructions",
       transaction(json::array({compute}), {{{"index", 0}, {"instructions", {transfer_to(kRecipient, "1000000")}}}}), true},
      {"inner groups without instructions are skipped",
       transaction(json::array({compute}), {{{"index", 0}}, {{"instructions", {transfer_to(kRecipient, "1000000")}}}}), true},
      {"raw transfer, base58 data", transaction(json::array({raw_transfer(kFee)})), true},
      {"raw transfer, base64 data", transaction(json::array({raw(4, {1, 2, 0}, base::base64::encode(transfer_data(3, kFee)))})), true},
      {"raw transfer, too little", transaction(json::array({raw_transfer(kFee - 1)})), false},
      {"raw data of 8 bytes", transaction(json::array({raw(4, {1, 2, 0}, base::base58::encode(transfer_data(3, kFee, 8)))})), false},
      {"raw TransferChecked (tag 12)", transaction(json::array({raw(4, {1, 2, 0}, base::base58::encode(transfer_data(12, kFee, 10)))})),
       false},
      {"raw, another program", transaction(json::array({raw(0, {1, 2, 0}, base::base58::encode(transfer_data(3, kFee)))})), false},
      {"raw, program index out of range", transaction(json::array({raw(5, {1, 2, 0}, base::base58::encode(transfer_data(3, kFee)))})),
       false},
      {"raw, negative program index", transaction(json::array({raw(-1, {1, 2, 0}, base::base58::encode(transfer_data(3, kFee)))})),
       false},
      {"raw, to another account", transaction(json::array({raw(4, {2, 1, 0}, base::base58::encode(transfer_data(3, kFee)))})), false},
      {"raw, one account only", transaction(json::array({raw(4, {1}, base::base58::encode(transfer_data(3, kFee)))})), false},
      {"raw, destination index out of range",
       transaction(json::array({raw(4, {1, 7, 0}, base::base58::encode(transfer_data(3, kFee)))})), false},
      {"raw, data neither base58 nor base64", transaction(json::array({raw(4, {1, 2, 0}, "!!!!")})), false},
      {"parsed short but raw form pays",
       transaction(json::array({json{{"program", "spl-token"},
                         {"parsed", {{"type", "transfer"}, {"info", {{"destination", kRecipient}, {"amount", "1"}}}}},
                         {"programIdIndex", 4},
                         {"accounts", {1, 2, 0}},
                         {"data", base::base58::encode(transfer_data(3, kFee))}}})),
       true},
      {"keys as objects (jsonParsed)", transaction(json::array({raw_transfer(kFee)}), json::array(), keys_as_objects), true},
      {"no reference among the keys",
       transaction(json::array({transfer_to(kRecipient, "1000000")}), json::array(), json::array({kPayer, kSource, kRecipient})),
       false},
      {"a failed transaction", transaction(json::array({transfer_to(kRecipient, "1000000")}), json::array(), account_keys(),
                                           json{{"InstructionError", {0, "Custom"}}}),
       false},
      {"instructions not an array", transaction(json::object()), false},
  };
  for (const auto& c : cases) {
    auto r = transaction_pays(c.tx, payment_challenge());
    // Every row expects an answer, not an error: malformed amounts, indices and instruction lists
    // mean "does not pay". Just the missing key list, tested below, is an error.
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.pays) << c.name;
  }
}

// The reference can't be looked for without a list of account keys, so the result is an error and
// not "unpaid". A transaction with no message and one whose accountKeys is a string end the same
// way.
TEST(MppPayment, TransactionWithoutAccountKeysIsAnError) {
  for (json tx : {json::object(), json{{"transaction", {{"message", {{"accountKeys", "x"}}}}}}}) {
    auto r = transaction_pays(tx, payment_challenge());
    ASSERT_FALSE(r) << tx.dump();
    EXPECT_EQ(r.error().message(), "no accountKeys in transaction");
  }
}

// ---- over JSON-RPC, against a fake endpoint on 127.0.0.1 ----

struct FakeRpc {
  // Taken by the handler and by answer(), so a request sees a body and a status that belong
  // together.
  std::mutex mutex;
  std::string reply;
  unsigned status = 200;
  // Declared last: the members the handler reads are built before the server and destroyed after
  // it.
  http_test::FakeServer server{[this](const http_test::Seen&) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    if (status == 0) return reply;  // raw bytes, not HTTP
    return http_test::reply(status, reply, "Content-Type: application/json\r\n");
  }};
  void answer(std::string body, unsigned s = 200) {
    std::lock_guard lock(mutex);
    reply = std::move(body);
    status = s;
  }
};

struct VerifyPayment : ::testing::Test {
  FakeRpc rpc;
  boost::asio::io_context io;
  // Bound to the executor of io, so its work advances only while verify() runs that context. Being
  // declared after io, it is destroyed first.
  std::shared_ptr<const http::Client> client = std::make_shared<http::Client>(io.get_executor());

  // Two results are nested here: the outer one tells whether the coroutine finished within ten
  // seconds, the inner one is verify_payment's own. A timeout becomes an error with its own
  // message, so a row that expects an error can't pass because of a hang.
  base::Result<bool> verify() {
    solana::RpcClient c(std::make_shared<http::SolanaRpcTransport>(client, rpc.server.url("/")));
    auto r = test_support::run_for(io, verify_payment(c, MppProof{"5sig", kReference}, payment_challenge()),
                                   std::chrono::seconds(10));
    if (!r) return base::fail("did not finish");
    return *std::move(r);
  }
};

// The request is compared as exact text, which works because nlohmann::json writes object keys in
// sorted order. A node refuses to return a versioned transaction unless
// maxSupportedTransactionVersion is given.
TEST_F(VerifyPayment, AsksForTheParsedTransactionAtConfirmed) {
  rpc.answer(json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", transaction(json::array({transfer_to(kRecipient, "1000000")}))}}.dump());
  auto r = verify();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  auto seen = rpc.server.seen();
  // One verification makes one request; a retry or a second lookup would show here.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body,
            R"({"id":1,"jsonrpc":"2.0","method":"getTransaction","params":["5sig",{"commitment":"confirmed","encoding":"jsonParsed","maxSupportedTransactionVersion":0}]})");
}

TEST_F(VerifyPayment, AnswersAndErrors) {
  // Carries neither jsonrpc nor id, so these rows also show that a reply is accepted without them.
  const std::string paying = json{{"result", transaction(json::array({transfer_to(kRecipient, "1000000")}))}}.dump();
  const struct {
    std::string name;
    std::string body;
    unsigned status;
    std::optional<bool> paid;  // none: an error with this message
    std::string error;
  } cases[] = {
      {"a paying transaction", paying, 200, true, ""},
      {"the status is not looked at", paying, 500, true, ""},
      {"result null: not confirmed yet", R"({"jsonrpc":"2.0","id":1,"result":null})", 200, false, ""},
      {"no result", R"({"jsonrpc":"2.0","id":1})", 200, false, ""},
      {"a failed transaction",
       json{{"result", transaction(json::array({transfer_to(kRecipient, "1000000")}), json::array(), account_keys(), "Failed")}}.dump(),
       200, false, ""},
      {"an error member, even null", R"({"error":null,"result":null})", 200, std::nullopt,
       "RPC getTransaction error: null"},
      {"an error member", R"({"error":{"code":-32602,"message":"Invalid param"}})", 200, std::nullopt,
       R"(RPC getTransaction error: {"code":-32602,"message":"Invalid param"})"},
      {"not JSON", "<html>", 200, std::nullopt, "getTransaction JSON parse failed"},
      {"no accountKeys", R"({"result":{"transaction":{"message":{}}}})", 200, std::nullopt,
       "no accountKeys in transaction"},
      {"no HTTP answer", "garbage\r\n\r\n", 0, std::nullopt, "getTransaction HTTP request failed"},
  };
  // All rows share one server, so the reply has to be set before verify() sends its request. Rows
  // with a value in paid check the answer; the others check the exact error message, which tells a
  // refused call from bad JSON, a missing key list or a failed connection.
  for (const auto& c : cases) {
    rpc.answer(c.body, c.status);
    auto r = verify();
    if (c.paid) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.paid) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace services::mpp
