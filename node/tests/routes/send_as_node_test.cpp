/*
 * Checks two things the send handlers rest on: the payload size at which an envelope becomes too
 * large, and the presence of their routes in the route table. The table check looks rows up by
 * method and path, then builds a router from the default table and sends one ping through it, so
 * that a listed route is also seen to answer.
 */
#include "routes/send_as_node.hpp"

#include <gtest/gtest.h>

#include "routes/routes.hpp"
#include "node_loop_fake.hpp"

namespace {

// The largest payload whose envelope stays within the limit at its widest.
TEST(EnvelopeSize, PayloadTooLargeAtTheLimit) {
  // Neighbouring sizes pin the limit from both sides, so moving it by one byte either way fails
  // one check.
  EXPECT_FALSE(api::payload_too_large(65315));
  EXPECT_TRUE(api::payload_too_large(65316));
}

// Every route of these handlers is in the table, under its method.
TEST(RouteTable, HoldsTheSendHostedAndQueryRoutes) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"GET", "/identity"},          {"POST", "/identity/sign"},         {"GET", "/identity/export-key"},
      {"GET", "/peers"},             {"GET", "/reputation/{agent_id}"},  {"GET", "/batch/{agent_id}/{epoch}"},
      {"POST", "/envelopes/send"},   {"POST", "/negotiate/propose"},     {"POST", "/negotiate/counter"},
      {"POST", "/negotiate/accept"}, {"GET", "/hosted/ping"},            {"POST", "/hosted/register"},
      {"POST", "/hosted/send"},      {"POST", "/hosted/negotiate/propose"}, {"POST", "/hosted/negotiate/counter"},
      {"POST", "/hosted/negotiate/accept"}, {"GET", "/ws/hosted/inbox"}, {"POST", "/topics/{slug}/broadcast"},
      {"GET", "/ws/topics"},         {"GET", "/admin/exempt"},           {"POST", "/admin/exempt"},
      {"DELETE", "/admin/exempt/{agent_id}"},
  };
  for (const auto& [method, path] : expected) {
    bool found = false;
    // Method and path must match in the same row; further rows in the table are not an error.
    for (const auto& r : api::route_table()) found = found || (r.method == method && r.path == path);
    EXPECT_TRUE(found) << method << " " << path;
  }
  api_test::ApiHarness h;
  auto router = api::build_router(h.state(), {});
  // Router and result slot go in as coroutine parameters, which live in its frame; captures would
  // die with the temporary lambda.
  auto out = std::make_shared<std::optional<api::Response>>();
  boost::asio::co_spawn(
      h.io,
      [](std::shared_ptr<const api::Router> r, std::shared_ptr<std::optional<api::Response>> o) -> boost::asio::awaitable<void> {
        api::Request ping = api_test::get("/hosted/ping");
        ping.headers.push_back({"Host", "127.0.0.1"});
        *o = co_await r->handle(std::move(ping));
      }(router, out),
      boost::asio::detached);
  h.poll();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->status, 200u);
  EXPECT_EQ((*out)->body, R"({"ok":true})");
}

}  // namespace
