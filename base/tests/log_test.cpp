/*
 * Exercises the process-wide logger: which targets and levels pass the filter, how a line is laid
 * out, and when colour is used. Each initialisation replaces the previous filter, so every test
 * installs its own before checking anything. Output is judged by capturing stdout around the
 * logging calls, and the tests that change environment variables unset them at the end.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>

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
  // The longest matching target decides, and a match ends only at "::": pellum_node::api gets
  // debug, while pellum_node::apix falls back to pellum_node=info. A target matching no entry is
  // off even at error.
  for (const auto& c : cases) {
    EXPECT_EQ(base::log::enabled(c.target, c.level), c.enabled) << c.target;
  }
}

TEST(Log, InvalidFilterFallsBackToDefault) {
  // A refused filter returns false yet still leaves the default in force, as the next two checks
  // show; an empty one counts as valid.
  EXPECT_FALSE(base::log::init("pellum_node=loud", false));
  EXPECT_TRUE(base::log::enabled("pellum_node", base::LogLevel::info));
  EXPECT_FALSE(base::log::enabled("libp2p", base::LogLevel::info));
  EXPECT_TRUE(base::log::init("", false));
  EXPECT_TRUE(base::log::enabled("libp2p", base::LogLevel::warn));
}

}  // namespace

namespace {

std::string capture(bool colour, const std::function<void()>& body) {
  // Set up before capturing starts, so the result holds only what body prints.
  base::log::init("pellum_node=debug", colour);
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

TEST(Log, OneLinePerEventWithFields) {
  const base::Logger log{"pellum_node::identity"};
  std::string out = capture(false, [&] {
    log.log(base::LogLevel::info, {{"peer_id", "12D3"}, {"agent_id", "d75a"}}, "Loaded identity from {}", "\"k\"");
    // The line break and the escape byte must come out as visible text; otherwise a peer could
    // start a log line of its own or drive the terminal.
    log.warn("peer said {}", "hi\nFORGED LINE\x1b[2J");
    log.trace("not shown");
  });
  // regex_match must consume the whole output, so a third line, such as the trace event below the
  // debug level, would fail it.
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO pellum_node::identity: Loaded identity from "k" peer_id=12D3 agent_id=d75a
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN pellum_node::identity: peer said hi\\nFORGED LINE\\x1b\[2J
)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Log, ColourUnlessNoColor) {
  const base::Logger log{"pellum_node"};
  EXPECT_NE(capture(true, [&] { log.info("x"); }).find("\x1b["), std::string::npos);
  EXPECT_EQ(capture(false, [&] { log.info("x"); }).find("\x1b["), std::string::npos);

  struct Case {
    const char* no_color;
    bool colour;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  // An empty NO_COLOR counts as unset and keeps colour on.
  for (const auto& c : cases) {
    if (c.no_color) setenv("NO_COLOR", c.no_color, 1);
    else unsetenv("NO_COLOR");
    unsetenv("PELLUM_LOG");
    EXPECT_TRUE(base::log::init_from_env());
    testing::internal::CaptureStdout();
    log.info("x");
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("\x1b[") != std::string::npos, c.colour);
  }
  unsetenv("NO_COLOR");
}

// A filter that names only the node replaces the default: libp2p goes quiet.
TEST(Log, FilterFromEnvironment) {
  setenv("PELLUM_LOG", "pellum_node=debug", 1);
  EXPECT_TRUE(base::log::init_from_env());
  EXPECT_TRUE(base::log::enabled("pellum_node::api", base::LogLevel::debug));
  EXPECT_FALSE(base::log::enabled("libp2p", base::LogLevel::error));
  // The entry without a target spoils the whole filter: the valid pellum_node=debug is dropped
  // too, and the default returns.
  setenv("PELLUM_LOG", "pellum_node=debug,=info", 1);
  EXPECT_FALSE(base::log::init_from_env());
  EXPECT_FALSE(base::log::enabled("pellum_node", base::LogLevel::debug));
  EXPECT_TRUE(base::log::enabled("libp2p", base::LogLevel::warn));
  EXPECT_FALSE(base::log::enabled("filedelivery", base::LogLevel::error));
  unsetenv("PELLUM_LOG");
}

}  // namespace
