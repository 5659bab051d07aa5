/*
 * Reads the portfolio history over HTTP from a running test server and checks its order and who
 * may see it. Events are recorded straight into the server's state between calls, so the same
 * route is seen first empty and then filled.
 */
#include "api/portfolio_routes.hpp"

#include <gtest/gtest.h>

#include "api_test_server.hpp"
#include "node_loop_fake.hpp"

namespace {

const std::string kSecret = "s3cret";
const std::string kReadKey = "reader";

// Mounted in the read tier, answering the events newest first.
TEST(PortfolioRoutes, HistoryOverTheWire) {
  api::ApiStateOptions o = api_test::with_secret(kSecret);
  o.api_read_keys = {kReadKey};
  api_test::ApiServer server(std::move(o));
  // Status and body are joined so that one comparison covers both; without a token no
  // Authorization header is sent.
  auto call = [&](std::optional<std::string> token) {
    std::vector<api::Header> headers;
    if (token) headers.push_back({"Authorization", "Bearer " + *token});
    auto reply = server.run(api_test::http_call(server.port(), "GET", "/portfolio/history", headers, ""));
    return std::to_string(reply.status) + " " + reply.body;
  };
  EXPECT_EQ(call(kReadKey), R"(200 {"events":[]})");
  server.state().record_portfolio_event(services::PortfolioBounty{0.1, "aa", "bb", 1});
  server.state().record_portfolio_event(services::PortfolioBounty{2.5, "cc", "dd", 2});
  const std::string two =
      R"(200 {"events":[{"type":"bounty","amount_usdc":2.5,"from_agent":"cc","conversation_id":"dd","timestamp":2},)"
      R"({"type":"bounty","amount_usdc":0.1,"from_agent":"aa","conversation_id":"bb","timestamp":1}]})";
  EXPECT_EQ(call(kReadKey), two);
  // The master secret opens the read tier as well, with the same answer as the read key.
  EXPECT_EQ(call(kSecret), two);
  EXPECT_EQ(call(std::nullopt), R"(401 {"error":"unauthorized"})");
  EXPECT_EQ(call("wrong"), R"(401 {"error":"unauthorized"})");
}

}  // namespace
