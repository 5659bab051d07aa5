#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* text;
  } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64::encode(base::as_bytes(c.plain)), c.text);
    auto back = base::base64::decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  base::Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(base::base64::decode(base::base64::encode(all)), all);
}

TEST(Base64, RefusesAllButTheCanonicalPaddedForm) {
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zh==", "Zm9=", "Zm8=Zm8=", "Z===", "====", "Zm9v\n", " Zm9v", "Zm-v",
                          "Zm_v", "Zg==Zg=="}) {
    auto r = base::base64::decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), base::base64::Errc::invalid_base64) << bad;
    EXPECT_FALSE(r.error().message().empty());
  }
}

}  // namespace
