/*
 * Checks where the API may listen: an address must parse, and one that is not loopback also needs
 * a secret. The fatal flag tells the two failures apart: it is false for bad syntax and true for
 * an open address without a secret.
 */
#include "api/listen_addr.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ApiAddr, LoopbackRuleAndSyntax) {
  struct Case {
    const char* addr;
    bool secret;
    bool parse_error;
    bool fatal;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", false, false, false},   {"127.0.0.5:9000", false, false, false},
      {"[::1]:9000", false, false, false},       {"0.0.0.0:8080", false, false, true},
      {"0.0.0.0:8080", true, false, false},      {"[::ffff:127.0.0.1]:9000", false, false, true},
      {"localhost:9000", false, true, false},    {"127.0.0.1", false, true, false},
      {"::1:9000", false, true, false},          {"127.0.0.1:99999", false, true, false},
  };
  for (const auto& c : cases) {
    auto where = api::check_api_addr(c.addr, c.secret);
    EXPECT_EQ(!where && !where.error().fatal, c.parse_error) << c.addr;
    EXPECT_EQ(!where && where.error().fatal, c.fatal) << c.addr;
    // An accepted address must format back to the text it came from.
    if (where) {
      EXPECT_EQ(api::listen_addr_text(*where), c.addr);
    }
  }
  auto syntax = api::check_api_addr("localhost:9000", false);
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().error.message(), "invalid socket address syntax");
  auto fatal = api::check_api_addr("0.0.0.0:8080", false);
  ASSERT_FALSE(fatal);
  ASSERT_TRUE(fatal.error().fatal);
  EXPECT_EQ(fatal.error().error.message(),
            "--api-addr 0.0.0.0:8080 is a non-loopback address but --api-secret is not set. All mutating endpoints "
            "would be unauthenticated. Set PELLUM_API_SECRET or bind to 127.0.0.1.");
}

}  // namespace
