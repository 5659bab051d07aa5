/*
 * Runs the skill name check over a table of names and compares the exact message for each. Only
 * whole names are reserved: "web" is refused and "web2" passes.
 */
#include "services/skill_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kLength = "skill name must be 1\u201364 chars";
const std::string kStart = "skill name must start with a letter or digit";
// The name ".." also starts with neither letter nor digit, yet this message is expected for it;
// the start message is expected for a leading "_" or "-".
const std::string kChars = "skill name may only contain lowercase letters, digits, hyphens, underscores";
const std::string kReserved = "reserved skill name \u2014 cannot be overwritten via the API";

TEST(SkillName, Rules) {
  const struct {
    std::string name;
    std::string problem;  // empty: valid
  } cases[] = {
      {"a", ""},
      {"0day", ""},
      {"my-skill_2", ""},
      {std::string(64, 'x'), ""},
      {"web2", ""},
      {"a-", ""},
      {"", kLength},
      {std::string(65, 'x'), kLength},
      // Length comes first, so an over-long name with bad characters names the length.
      {std::string(65, 'X'), kLength},
      {"_private", kStart},
      {"-flag", kStart},
      {"Upper", kChars},
      {"dot.name", kChars},
      {"..", kChars},
      {"a/b", kChars},
      {"space name", kChars},
      {std::string("nul\0x", 5), kChars},
      {"caf\u00e9", kChars},
      {"web", kReserved},
      {"bags", kReserved},
      {"cpmm", kReserved},
      {"trade", kReserved},
      {"health", kReserved},
      {"phone-ui", kReserved},
      {"launchlab", kReserved},
      {"pellum-mesh", kReserved},
      {"skill_manager", kReserved},
  };
  for (const auto& c : cases) {
    auto problem = services::validate_skill_name(c.name);
    // A valid name yields no problem, which is turned into an empty string to match the table.
    EXPECT_EQ(problem ? std::string(*problem) : std::string(), c.problem) << c.name;
  }
}

}  // namespace
