#include "services/portfolio_balances.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/run_coroutine.hpp"

namespace {

namespace asio = boost::asio;
using services::BalancesErrc;
using solana::RpcErrorKind;

// An endpoint that answers getBalance with one lamport amount and the token
// call with what the case gives (a reply, or no reply at all).
class TwoCallRpc final : public solana::RpcTransport {
 public:
  explicit TwoCallRpc(base::Result<solana::RpcReply> tokens) : tokens_(std::move(tokens)) {}
  asio::awaitable<base::Result<solana::RpcReply>> post_json(std::string body, std::chrono::milliseconds) const override {
    if (body.find("getBalance") != std::string::npos)
      co_return solana::RpcReply{200, R"({"jsonrpc":"2.0","id":1,"result":{"value":1500000000}})"};
    co_return tokens_;
  }

 private:
  base::Result<solana::RpcReply> tokens_;
};

// The token call decides the fetch: its failure fails the whole with the kind
// the route words its answer by, and the RPC client's error (with its kind)
// stays below as the cause.
TEST(PortfolioBalances, TokenCallFailureKinds) {
  const std::string account =
      R"({"account":{"data":{"parsed":{"info":{"mint":"M","tokenAmount":{"uiAmount":2.5,"decimals":6}}}}}})";
  const struct {
    const char* name;
    base::Result<solana::RpcReply> tokens;
    std::optional<BalancesErrc> kind;  // none: the balances are answered
    std::optional<RpcErrorKind> cause;
  } cases[] = {
      {"a list", solana::RpcReply{200, R"({"jsonrpc":"2.0","id":2,"result":{"value":[)" + account + "]}}"},
       std::nullopt, std::nullopt},
      {"no reply", base::fail("connect to rpc.test: Connection refused"), BalancesErrc::token_fetch,
       RpcErrorKind::transport},
      {"refused", solana::RpcReply{200, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"bad"}})"},
       BalancesErrc::token_fetch, RpcErrorKind::rpc_error},
      {"not JSON", solana::RpcReply{502, "<html>"}, BalancesErrc::token_parse, RpcErrorKind::not_json},
  };
  const base::Logger log("portfolio_balances_test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const solana::RpcClient rpc(std::make_shared<TwoCallRpc>(c.tokens));
    asio::io_context io;
    auto got = test_support::run(io, services::fetch_portfolio_balances(rpc, "wallet", log), std::chrono::seconds(5));
    if (!c.kind) {
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_EQ(got->tokens.size(), 2u);
      EXPECT_EQ(got->tokens[0].mint, services::kNativeSolMint);
      EXPECT_EQ(got->tokens[1], (services::TokenBalance{"M", 2.5, 6}));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), *c.kind) << got.error().to_string();
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_EQ(solana::rpc_error_kind(*got.error().cause()), c.cause);
  }
}

}  // namespace
