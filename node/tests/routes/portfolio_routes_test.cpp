/*
 * Checks the portfolio history and balances routes by comparing status and body as one string,
 * such as `200 {"events":[]}`. History goes through a listening API server, so its mounting and
 * tier count too. Balances run on a harness whose HTTP client asks a fake JSON-RPC endpoint: a
 * test sets the endpoint's raw replies, calls `balances()`, then looks at the answer, the log and
 * the request bodies the fake kept. The replies are read when a request arrives, so they must be
 * set before the call.
 */
#include "routes/portfolio_routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include <mutex>

#include "api_test_server.hpp"
#include "base/base58.hpp"
#include "http/client.hpp"
#include "http/fake_server.hpp"
#include "node_loop_fake.hpp"
#include "support/run_coroutine.hpp"

namespace {

using api_test::kSecret;
// Differs from kSecret so that the tests can show a read route taking either of the two.
const std::string kReadKey = "reader";

// Mounted in the read tier, answering the events newest first.
TEST(PortfolioRoutes, HistoryOverTheWire) {
  api_test::ApiServer server(api_test::with_config({.api_secret = kSecret, .api_read_keys = {kReadKey}}));
  auto call = [&](std::optional<std::string> token) {
    std::vector<api::Header> headers;
    if (token) headers.push_back({"Authorization", "Bearer " + *token});
    auto reply = server.run(api_test::http_call(server.port(), "GET", "/portfolio/history", headers, ""));
    return std::to_string(reply.status) + " " + reply.body;
  };
  // Asked before anything is recorded: an empty history is a 200 with an empty list, not an error.
  EXPECT_EQ(call(kReadKey), R"(200 {"events":[]})");
  server.state().record_portfolio_event(services::PortfolioBounty{0.1, "aa", "bb", 1});
  server.state().record_portfolio_event(services::PortfolioBounty{2.5, "cc", "dd", 2});
  // Recorded on the blocking pool, in order.
  for (int i = 0; i < 5000 && server.state()->blocking->pending() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The event with timestamp 2 was recorded second and must come first. The comparison is on raw
  // text, so key order and number format (2.5, 0.1) are pinned as well.
  const std::string two =
      R"(200 {"events":[{"type":"bounty","amount_usdc":2.5,"from_agent":"cc","conversation_id":"dd","timestamp":2},)"
      R"({"type":"bounty","amount_usdc":0.1,"from_agent":"aa","conversation_id":"bb","timestamp":1}]})";
  EXPECT_EQ(call(kReadKey), two);
  EXPECT_EQ(call(kSecret), two);
  EXPECT_EQ(call(std::nullopt), R"(401 {"error":"unauthorized"})");
  EXPECT_EQ(call("wrong"), R"(401 {"error":"unauthorized"})");
}

// ---- balances, against a fake JSON-RPC endpoint on 127.0.0.1 ----

// Answers getBalance and getTokenAccountsByOwner with the case's raw
// replies (any bytes), and keeps every request body.
struct FakeTradeRpc {
  // The value is in lamports: 1500000000 / 10^9 is the 1.5 SOL, with 9 decimals, that the tests
  // expect.
  std::string balance = rpc_reply(R"({"context":{"slot":1},"value":1500000000})");
  std::string tokens = rpc_reply(R"({"context":{"slot":1},"value":[]})");
  std::mutex mutex;
  std::vector<std::string> bodies;
  // Declared last, so the replies, mutex and list its callback uses are built before it and
  // destroyed after it. Any method other than getBalance gets the tokens reply.
  http_test::FakeServer server{[this](const http_test::Seen& s) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    bodies.push_back(s.body);
    const auto method = nlohmann::json::parse(s.body, nullptr, false).value("method", "");
    return method == "getBalance" ? balance : tokens;
  }};

  // Wraps a raw result in a JSON-RPC envelope. The id stays 1 although the tokens request carries
  // id 2, so these tests rely on the route not matching ids.
  static std::string rpc_reply(std::string_view result) {
    return http_test::reply(200, R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(result) + "}",
                            "Content-Type: application/json\r\n");
  }
  // Bytes no HTTP client reads as a response.
  static std::string broken() { return "garbage"; }
};

struct PortfolioBalances : ::testing::Test {
  FakeTradeRpc rpc;
  // Made in SetUp, because its options need the URL of the running fake server.
  std::unique_ptr<api_test::ApiHarness> h;
  api::AgentId agent_id{};

  void SetUp() override {
    // Bytes 1, 2, 3 and so on: a reversed or shortened id would encode to another wallet and show
    // up in the request bodies.
    for (std::size_t i = 0; i < agent_id.size(); ++i) agent_id[i] = static_cast<std::uint8_t>(i + 1);
    api::ApiStateOptions o = api_test::with_config({.rpc_url = "http://rpc.invalid/",  // never the one asked
                                                    .api_secret = kSecret,
                                                    .api_read_keys = {kReadKey},
                                                    .trade_rpc_url = rpc.server.url("/")});
    o.agent_id = agent_id;
    h = std::make_unique<api_test::ApiHarness>(std::move(o));
    // The client needs the harness's executor, so it can be set only once the harness exists. On
    // that io_context its work advances while `balances()` runs it.
    h->parts.state->http_client = std::make_shared<http::Client>(h->io.get_executor());
  }

  // Goes through `routed`, so the tier check applies to the token. `ApiHarness::call` would not do
  // here: it gives up once nothing is ready and the pool is idle, which is also how waiting for a
  // socket looks.
  std::string balances(std::optional<std::string> token = kReadKey) {
    api::Response r = test_support::run(h->io, api_test::routed(api::portfolio_balances, h->state(), api_test::get("/portfolio/balances", token)));
    return std::to_string(r.status) + " " + r.body;
  }
  std::string wallet() const { return base::base58::encode(base::ByteView(agent_id.data(), agent_id.size())); }
};

// Of the seven entries three are listed. A null amount, a zero amount, a missing mint and a
// missing account drop out; an absent or negative `decimals` becomes 0, and the integer 3 is shown
// as 3.0.
TEST_F(PortfolioBalances, SolFirstThenTheTokensThatHoldSomething) {
  rpc.tokens = FakeTradeRpc::rpc_reply(R"({"value":[
    {"account":{"data":{"parsed":{"info":{"mint":"MintA","tokenAmount":{"uiAmount":12.5,"decimals":6}}}}}},
    {"account":{"data":{"parsed":{"info":{"mint":"MintNull","tokenAmount":{"uiAmount":null,"decimals":6}}}}}},
    {"account":{"data":{"parsed":{"info":{"mint":"MintZero","tokenAmount":{"uiAmount":0.0,"decimals":6}}}}}},
    {"account":{"data":{"parsed":{"info":{"tokenAmount":{"uiAmount":1.0,"decimals":6}}}}}},
    {"account":{"data":{"parsed":{"info":{"mint":"MintInt","tokenAmount":{"uiAmount":3}}}}}},
    {"account":{"data":{"parsed":{"info":{"mint":"MintNeg","tokenAmount":{"uiAmount":2,"decimals":-1}}}}}},
    {"pubkey":"no account at all"}]})");
  api_test::LogLines log;
  EXPECT_EQ(balances(),
            R"(200 {"tokens":[{"mint":"So11111111111111111111111111111111111111112","amount":1.5,"decimals":9},)"
            R"({"mint":"MintA","amount":12.5,"decimals":6},{"mint":"MintInt","amount":3.0,"decimals":0},)"
            R"({"mint":"MintNeg","amount":2.0,"decimals":0}]})");
  // The two are MintNull and the entry without an account. That entry has no mint either but is
  // not counted below, so the amount is looked at first. MintZero is dropped without either
  // message.
  EXPECT_EQ(log.count("portfolio: skipping token account with missing/non-float uiAmount"), 2u);
  EXPECT_EQ(log.count("portfolio: skipping token account with missing mint field"), 1u);
  // Both calls went to the trading endpoint for the node's own wallet.
  ASSERT_EQ(rpc.bodies.size(), 2u);
  // The SOL balance is asked for first, then the token accounts; ids and key order are part of the
  // exact text.
  EXPECT_EQ(rpc.bodies[0], R"({"id":1,"jsonrpc":"2.0","method":"getBalance","params":[")" + wallet() + R"("]})");
  EXPECT_EQ(rpc.bodies[1], R"({"id":2,"jsonrpc":"2.0","method":"getTokenAccountsByOwner","params":[")" + wallet() +
                               R"(",{"programId":"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"},{"encoding":"jsonParsed"}]})");
  EXPECT_EQ(balances(kSecret).substr(0, 4), "200 ");
  EXPECT_EQ(balances(std::nullopt), R"(401 {"error":"unauthorized"})");
}

// Whatever goes wrong with getBalance, the tokens are still answered with 200 and the SOL entry is
// just left out. A true zero balance leaves it out too.
TEST_F(PortfolioBalances, TheSolCallNeverFailsTheRoute) {
  const std::string one_token = FakeTradeRpc::rpc_reply(
      R"({"value":[{"account":{"data":{"parsed":{"info":{"mint":"M","tokenAmount":{"uiAmount":1,"decimals":2}}}}}}]})");
  const std::string just_tokens = R"(200 {"tokens":[{"mint":"M","amount":1.0,"decimals":2}]})";
  rpc.tokens = one_token;
  // `logged` is how many warnings the case leaves: 1 when no HTTP response can be read, 0 for a
  // zero balance, an RPC error or a body that is not JSON.
  const struct {
    std::string balance;
    std::size_t logged;
  } cases[] = {
      {FakeTradeRpc::rpc_reply(R"({"value":0})"), 0},
      {http_test::reply(500, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"behind"}})"), 0},
      {http_test::reply(200, "<html>"), 0},
      {FakeTradeRpc::broken(), 1},
  };
  for (const auto& c : cases) {
    rpc.balance = c.balance;
    api_test::LogLines log;
    EXPECT_EQ(balances(), just_tokens) << c.balance;
    EXPECT_EQ(log.count("Failed to fetch SOL balance: "), c.logged) << c.balance;
  }
}

// Unlike the SOL call, a failed token call fails the whole route.
TEST_F(PortfolioBalances, TokenCallFailuresAre500) {
  const struct {
    std::string tokens;
    std::string answer_prefix;
  } cases[] = {
      // An endpoint that refuses the call is not an empty wallet.
      {http_test::reply(200, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid param"}})"),
       R"(500 {"error":"Token accounts fetch failed: RPC error {\"code\":-32602,\"message\":\"Invalid param\"}"})"},
      {http_test::reply(200, "<html>"), R"(500 {"error":"Token accounts JSON parse failed: )"},
      {FakeTradeRpc::broken(), R"(500 {"error":"Token accounts fetch failed: )"},
  };
  for (const auto& c : cases) {
    rpc.tokens = c.tokens;
    const std::string got = balances();  // the SOL balance was read, and is dropped
    // Only the start is compared for the last two cases, since the parser's or client's own text
    // follows it.
    EXPECT_TRUE(got.starts_with(c.answer_prefix)) << got;
    // `So111` begins the SOL mint, so its absence shows that no partial token list slipped into
    // the error.
    EXPECT_EQ(got.find("So111"), std::string::npos) << got;
  }
  // Anything but a list under result.value holds no tokens.
  rpc.tokens = FakeTradeRpc::rpc_reply(R"({"value":{"not":"a list"}})");
  EXPECT_EQ(balances(), R"(200 {"tokens":[{"mint":"So11111111111111111111111111111111111111112","amount":1.5,"decimals":9}]})");
}

}  // namespace
