#include "base/log.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Log, FilterByTargetPrefix) {
  ASSERT_TRUE(base::log::init("pellum_node=info,libp2p=warn,pellum_node::api=debug", false));
  struct Case {
    const char* target;
    base::LogLevel level;
    bool enabled;
  } cases[] = {
      {"pellum_node", base::LogLevel::info, true},
      {"pellum_node", base::LogLevel::debug, false},
      {"pellum_node::api", base::LogLevel::debug, true},
      {"pellum_node::apix", base::LogLevel::debug, false},
      {"libp2p", base::LogLevel::info, false},
      {"libp2p", base::LogLevel::warn, true},
      {"other", base::LogLevel::error, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::log::enabled(c.target, c.level), c.enabled) << c.target;
  }
}

TEST(Log, InvalidFilterFallsBackToDefault) {
  EXPECT_FALSE(base::log::init("pellum_node=loud", false));
  EXPECT_TRUE(base::log::enabled("pellum_node", base::LogLevel::info));
  EXPECT_FALSE(base::log::enabled("libp2p", base::LogLevel::info));
  EXPECT_TRUE(base::log::init("", false));
  EXPECT_TRUE(base::log::enabled("libp2p", base::LogLevel::warn));
}

}  // namespace
