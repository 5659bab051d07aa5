#include "base/error.hpp"

#include <gtest/gtest.h>

namespace {

base::Result<int> parse_port(std::string_view s) {
  if (s.empty()) return base::fail("empty port");
  return 1;
}

base::Result<int> open_listener(std::string_view s) {
  auto port = parse_port(s);
  if (!port) return base::fail("cannot listen", std::move(port.error()));
  return *port;
}

TEST(Error, ChainsCausesInReportAndOneLineForm) {
  auto r = open_listener("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot listen");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "empty port");
  EXPECT_EQ(r.error().to_string(), "cannot listen: empty port");
  EXPECT_EQ(r.error().report(), "cannot listen\n\nCaused by:\n    empty port");
}

TEST(Error, KindIsFoundThroughCauses) {
  base::Error inner = base::Error("timed out").with_kind("timeout");
  base::Error outer = std::move(inner).context("dial failed");
  EXPECT_EQ(outer.kind(), "");
  EXPECT_EQ(outer.root_kind(), "timeout");
  EXPECT_EQ(outer.report(), "dial failed\n\nCaused by:\n    timed out");
}

TEST(Error, NoCauseReportIsMessageAlone) {
  EXPECT_EQ(base::Error("plain").report(), "plain");
}

}  // namespace
