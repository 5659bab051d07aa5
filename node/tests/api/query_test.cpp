// Query strings as an HTML form encodes them.
#include "api/query.hpp"

#include <gtest/gtest.h>

namespace {

// Bytes that are not UTF-8 after decoding become U+FFFD, one for each
// maximal ill-formed subpart, as browsers decode: a character cut short is
// one replacement.
TEST(Query, IllFormedUtf8BecomesReplacements) {
  const std::string r = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"v=%E2%82", r},
      {"v=%E2%82%AC", "\xe2\x82\xac"},
      {"v=%F0%9F%98x", r + "x"},
      {"v=%FF%FF", r + r},
      {"v=%C3+", r + " "},
  };
  for (const auto& [query, value] : cases) EXPECT_EQ(api::parse_query(query)["v"], value) << query;
}

}  // namespace
