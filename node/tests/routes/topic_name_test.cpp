/*
 * Pins two topic rules with tables of inputs and expected answers. The slug check gives a plain
 * yes or no, while the in-force check returns the trimmed topic or nullopt. Both share a limit of
 * 128 bytes, yet they differ on dots and inner spaces, which a slug refuses and a topic in force
 * may hold.
 */
#include "routes/topic_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TopicSlug, Characters) {
  const struct {
    std::string slug;
    bool ok;
  } cases[] = {
      {"news", true},
      {"weather-zurich:2024_q1", true},
      {"z\u00FCrich", true},        // accented letter
      {"\u6771\u4EAC", true},       // CJK ideographs are Alphabetic
      {"\u0661\u0662", true},       // Arabic-Indic digits (Nd)
      {"\u2163", true},             // Roman numeral four (Nl)
      {"\u00BD", true},             // vulgar fraction one half (No)
      {"-:_", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a.b", false},
      {"a b", false},
      {"a/b", false},
      {"a%2Fb", false},
      {"emoji\U0001F600", false},
      {"tab\t", false},
      {std::string("bad\xC3", 4), false},  // truncated UTF-8
      {std::string(64, '\xC3') , false},
  };
  for (const auto& c : cases) EXPECT_EQ(api::is_valid_topic_slug(c.slug), c.ok) << c.slug;
}

TEST(TopicSlug, LengthCountsBytes) {
  std::string s;
  // Each letter takes two bytes in UTF-8, so 64 letters reach the limit and one more ASCII letter
  // makes 129 bytes.
  for (int i = 0; i < 64; ++i) s += "\u00FC";  // 128 bytes
  EXPECT_TRUE(api::is_valid_topic_slug(s));
  EXPECT_FALSE(api::is_valid_topic_slug(s + "a"));
}

// Trimming comes before the length rule: 128 letters between two spaces are 130 bytes and still
// pass. Case is kept.
TEST(TopicInForce, TrimAndRules) {
  const struct {
    std::string topic;
    std::optional<std::string> in_force;
  } cases[] = {
      {" news ", "news"},
      {"\u3000\t news\n\u00A0", "news"},  // ideographic and no-break spaces are white space too
      {"two words", "two words"},
      {"a.b", "a.b"},
      {"a..b", std::nullopt},
      {"a/b", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string(128, 'x'), std::string(128, 'x')},
      {" " + std::string(128, 'x') + " ", std::string(128, 'x')},
      {std::string(129, 'x'), std::nullopt},
      {"News", "News"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::topic_name_in_force(c.topic), c.in_force) << c.topic;
}

}  // namespace
