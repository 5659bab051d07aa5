/*
 * Checks how an error carries a chain of causes and a kind, and how both are read back. Two small
 * functions build a real two-level failure for the text forms. A local enum, wired into the
 * standard error_code machinery, supplies kinds for the lookup tests, which compare what the
 * outermost error says with what its causes hold.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace {

base::Result<int> parse_port(std::string_view s) {
  if (s.empty()) return base::fail("empty port");
  return 1;
}

base::Result<int> open_listener(std::string_view s) {
  auto port = parse_port(s);
  // The inner error is moved in as the cause, so an empty string gives "cannot listen" on the
  // outside and "empty port" beneath it.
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

// Values start at 1 because an error_code of value 0 tests false and would read as no kind.
enum class Fault { timeout = 1, refused };

std::string_view fault_name(Fault f) {
  switch (f) {
    case Fault::timeout:
      return "timeout";
    case Fault::refused:
      return "refused";
  }
  return "unknown";
}

std::error_code make_error_code(Fault f) {
  // One static instance is needed: error_code keeps a pointer to its category, and categories
  // compare equal by address.
  static const base::KindCategory<Fault> category("fault", fault_name);
  return {static_cast<int>(f), category};
}

}  // namespace

// Makes Fault convert implicitly to std::error_code through make_error_code; the specialization
// cannot stand inside the unnamed namespace, so that is closed and reopened around it.
template <>
struct std::is_error_code_enum<Fault> : std::true_type {};

namespace {

TEST(Error, KindIsFoundThroughCauses) {
  base::Error inner = base::Error("timed out").with_kind(Fault::timeout);
  base::Error outer = std::move(inner).context("dial failed");
  EXPECT_FALSE(outer.kind());
  EXPECT_EQ(outer.root_kind(), Fault::timeout);
  EXPECT_NE(outer.root_kind(), Fault::refused);
  EXPECT_EQ(outer.report(), "dial failed\n\nCaused by:\n    timed out");
}

TEST(Error, NearestKindWinsAndNoKindIsEmpty) {
  // Both levels have a kind; the search begins at the error itself, so refused hides the timeout
  // below it.
  base::Error e = base::Error("refused", base::Error("timed out").with_kind(Fault::timeout)).with_kind(Fault::refused);
  EXPECT_EQ(e.root_kind(), Fault::refused);
  EXPECT_FALSE(base::Error("plain").root_kind());
  EXPECT_EQ(base::kind_name(base::Error("plain").root_kind()), "");
}

TEST(Error, KindNamesComeFromTheCategory) {
  struct Case {
    Fault kind;
    const char* name;
  };
  for (const Case& c : {Case{Fault::timeout, "timeout"}, Case{Fault::refused, "refused"}}) {
    std::error_code code = c.kind;
    EXPECT_EQ(base::kind_name(code), c.name);
    EXPECT_STREQ(code.category().name(), "fault");
  }
  // 7 matches no enumerator, so fault_name falls out of its switch to the final return.
  EXPECT_EQ(std::error_code(7, make_error_code(Fault::timeout).category()).message(), "unknown");
}

TEST(Error, NoCauseReportIsMessageAlone) {
  EXPECT_EQ(base::Error("plain").report(), "plain");
}

}  // namespace
