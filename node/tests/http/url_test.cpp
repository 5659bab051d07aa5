// Url: the normalised form (what browsers make of a URL), the inputs it
// refuses, and redirect targets read against a base.
#include "http/url.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(Url, NormalisedForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTPS://Agg.Example.COM", "https://agg.example.com/"},
      {"https://agg.example.com:443/x?y#z", "https://agg.example.com/x?y#z"},
      {"http://localhost:8080", "http://localhost:8080/"},
      {"https://0x7f.1", "https://127.0.0.1/"},
      {"https://2130706433:9", "https://127.0.0.1:9/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://127.1", "http://127.0.0.1/"},
      {"https://[FD00:0:0::1]", "https://[fd00::1]/"},
      {"http://[::ffff:127.0.0.1]:80/", "http://[::ffff:7f00:1]/"},
      {"  https://agg.example.com/a\tb  ", "https://agg.example.com/ab"},
      {"https:agg.example.com/x", "https://agg.example.com/x"},
      {"https:\\\\agg.example.com\\a\\b?c\\d", "https://agg.example.com/a/b?c%5Cd"},
      {"http://AG%47.example/", "http://agg.example/"},
      {"https://h/a b?c d#e f", "https://h/a%20b?c%20d#e%20f"},
      {"https://h/p?q=a%20b&r=%zz", "https://h/p?q=a%20b&r=%25zz"},
      {"https://h/\xc3\xa9", "https://h/%C3%A9"},
      {"https://user:pw@h:8443/", "https://user:pw@h:8443/"},
      {"http://h:0080/", "http://h/"},
      {"mailto:someone", "mailto:someone"},
      {"ftp://10.0.0.5", "ftp://10.0.0.5/"},
      {"https://b\xc3\xbc" "cher.example:8443/\xc3\xbc?\xc3\xbc", "https://xn--bcher-kva.example:8443/%C3%BC?%C3%BC"},
      {"https://user@10.0.0.1.example:1/p", "https://user@10.0.0.1.example:1/p"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    auto u = Url::parse(in);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->serialize(), out);
  }
}

// Hosts as browsers read them: a name whose last label is no number is a
// domain, international names go to ASCII by UTS #46 (and only then are
// they read as addresses), IPv6 addresses in the URL Standard's form.
TEST(Url, HostsReadAsBrowsersReadThem) {
  const struct {
    std::string in;
    std::string host;
    Url::HostKind kind;
  } cases[] = {
      {"https://10.0.0.1.example/", "10.0.0.1.example", Url::HostKind::domain},
      {"https://1.2.3.4.0x5a.example/", "1.2.3.4.0x5a.example", Url::HostKind::domain},
      {"https://0x7f.0.0.0x1/", "127.0.0.1", Url::HostKind::ipv4},
      {"https://127.0.0.1./", "127.0.0.1", Url::HostKind::ipv4},
      {"https://example.com./", "example.com.", Url::HostKind::domain},
      {"https://b\xc3\xbc" "cher.example/", "xn--bcher-kva.example", Url::HostKind::domain},
      {"https://B\xc3\x9c" "CHER.Example/", "xn--bcher-kva.example", Url::HostKind::domain},
      {"https://b%C3%BC" "cher.example/", "xn--bcher-kva.example", Url::HostKind::domain},
      {"https://XN--BCHER-KVA.example/", "xn--bcher-kva.example", Url::HostKind::domain},
      {"https://\xc3\xa9.example/", "xn--9ca.example", Url::HostKind::domain},
      // Nontransitional: the sharp s stays a letter of its own.
      {"https://stra\xc3\x9f" "e.example/", "xn--strae-oqa.example", Url::HostKind::domain},
      // A soft hyphen maps to nothing, a full-width letter to its ASCII one.
      {"https://ex\xc2\xad" "ample.com/", "example.com", Url::HostKind::domain},
      {"https://localhos\xef\xbd\x94/", "localhost", Url::HostKind::domain},
      // Full-width digits and dots make an IPv4 address once mapped.
      {"https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90"
       "\xef\xbc\x8e\xef\xbc\x91/",
       "127.0.0.1", Url::HostKind::ipv4},
      // Hyphens and label lengths are not checked, as browsers do not.
      {"https://-a-.example/", "-a-.example", Url::HostKind::domain},
      {"https://ab--c.example/", "ab--c.example", Url::HostKind::domain},
      {"https://[0:0:1:0:0:0:0:1]/", "[0:0:1::1]", Url::HostKind::ipv6},
      {"https://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", Url::HostKind::ipv6},
      {"https://[1:0:2:3:4:5:6:7]/", "[1:0:2:3:4:5:6:7]", Url::HostKind::ipv6},
      {"https://[::]/", "[::]", Url::HostKind::ipv6},
      {"https://[1::]/", "[1::]", Url::HostKind::ipv6},
      {"https://[::1.2.3.4]/", "[::102:304]", Url::HostKind::ipv6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->host_kind, c.kind);
    EXPECT_EQ(u->serialize(), "https://" + c.host + "/");
  }
}

// A name that is ASCII already is only lower-cased, whatever its "xn--"
// labels hold; forbidden code points, the last label's number and the
// address parsers still judge it. A name with any other letter goes
// through UTS #46, and an "xn--" label there must decode to a label of
// its own.
TEST(Url, AsciiNamesAreOnlyLowerCased) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"http://a.b.c.xn--pokxncvks", "http://a.b.c.xn--pokxncvks/"},
      {"http://a.b.c.XN--pokxncvks", "http://a.b.c.xn--pokxncvks/"},
      {"http://a.b.c.Xn--pokxncvks", "http://a.b.c.xn--pokxncvks/"},
      {"http://10.0.0.xn--pokxncvks", "http://10.0.0.xn--pokxncvks/"},
      {"http://10.0.0.XN--pokxncvks", "http://10.0.0.xn--pokxncvks/"},
      {"http://10.0.0.xN--pokxncvks", "http://10.0.0.xn--pokxncvks/"},
      {"https://xn--/", "https://xn--/"},
      {"https://XN--/p", "https://xn--/p"},
      {"file://xn--/p", "file://xn--/p"},
      {"https://xn--a/", "https://xn--a/"},
      {"https://xn--a.example/", "https://xn--a.example/"},
      {"https://xn--1ug.example/", "https://xn--1ug.example/"},   // a lone joiner
      {"https://xn--a-yoc.example/", "https://xn--a-yoc.example/"},  // bidi rule broken
      {"https://xn--zn7c.com/", "https://xn--zn7c.com/"},
      {"https://xn--xn---epa.example/", "https://xn--xn---epa.example/"},
      {"https://xn--ls8h=/", "https://xn--ls8h=/"},
      {"https://xn--a.xn--ls8h:8443/", "https://xn--a.xn--ls8h:8443/"},
      {"https://x%6E--a.example/", "https://xn--a.example/"},
      {"https://%58N--A.EXAMPLE/", "https://xn--a.example/"},
      {"wss://xn--9999999999999999999999999b/", "wss://xn--9999999999999999999999999b/"},
      // Valid Punycode is unchanged too.
      {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/"},
      // Through UTS #46: valid A-labels, and hyphens where any label may have them.
      {"https://xn--ls8h.\xc3\xa4/", "https://xn--ls8h.xn--4ca/"},
      {"https://XN--BCHER-KVA.\xc3\xa4/", "https://xn--bcher-kva.xn--4ca/"},
      {"https://xn--zca.\xc3\xa4/", "https://xn--zca.xn--4ca/"},
      {"https://ab--c.\xc3\xa4/", "https://ab--c.xn--4ca/"},
  };
  for (const auto& [in, out] : accepted) {
    auto u = Url::parse(in);
    EXPECT_EQ(u ? u->serialize() : "refused: " + u.error().message(), out) << in;
    EXPECT_TRUE(!u || u->host_kind == Url::HostKind::domain) << in;
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"https://xn--a%25b/", "invalid domain character"},
      {"https://xn--a^b/", "invalid domain character"},
      {"https://xn--a%7Fb/", "invalid domain character"},
      {"https://xn--a%00b/", "invalid domain character"},
      {"https://xn--a.1/", "invalid IPv4 address"},
      {"https://xn--.0x1/", "invalid IPv4 address"},
      {"https://xn--pokxncvks.1.2.3/", "invalid IPv4 address"},
      // A label that decodes to one beginning with "xn--".
      {"https://xn--xn---epa.\xc3\xa4/", "invalid international domain name"},
      {"https://xn--xn--zca-hia.\xc3\xa4/", "invalid international domain name"},
      {"https://\xc3\xa4.XN--XN---EPA/", "invalid international domain name"},
      // Punycode that decodes to nothing, to ASCII only, or to a label
      // UTS #46 refuses.
      {"https://xn--.\xc3\xa4/", "invalid international domain name"},
      {"https://xn--a.\xc3\xa4/", "invalid international domain name"},
      {"https://xn--a-.\xc3\xa4/", "invalid international domain name"},
      {"https://xn--1ug.\xc3\xa4/", "invalid international domain name"},
      {"https://xn--a-yoc.\xc3\xa4/", "invalid international domain name"},
      {"https://xn--u-ccb.\xc3\xa4/", "invalid international domain name"},
  };
  for (const auto& [in, error] : refused) {
    auto u = Url::parse(in);
    EXPECT_NE((u ? "accepted: " + u->serialize() : u.error().message()).find(error), std::string::npos)
        << in << " " << (u ? "accepted: " + u->serialize() : u.error().message());
  }
}

TEST(Url, Parts) {
  auto u = Url::parse("https://[2001:DB8::1]:8443/a/b?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host_kind, Url::HostKind::ipv6);
  EXPECT_EQ(u->host, "[2001:db8::1]");
  EXPECT_EQ(u->bare_host(), "2001:db8::1");
  EXPECT_EQ(u->port_or_default(), 8443);
  EXPECT_EQ(u->target(), "/a/b?q=1");
  EXPECT_EQ(u->authority(), "[2001:db8::1]:8443");

  auto d = Url::parse("http://Agg.Example");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host_kind, Url::HostKind::domain);
  EXPECT_EQ(d->port, std::nullopt);
  EXPECT_EQ(d->port_or_default(), 80);
  EXPECT_EQ(d->target(), "/");
  EXPECT_EQ(d->authority(), "agg.example");
}

TEST(Url, RefusedInputs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"agg.example.com", "relative URL without a base"},
      {"not a url", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://h:99999", "invalid port number"},
      {"https://h:8x", "invalid port number"},
      {"https://[fd00::1", "invalid IPv6 address"},
      {"https://[fd00::1%25eth0]/", "invalid IPv6 address"},
      {"https://1.2.3.256", "invalid IPv4 address"},
      {"https://1.2.3.4.5", "invalid IPv4 address"},
      {"https://0x100000000", "invalid IPv4 address"},
      {"https://a b", "invalid"},
      {"https://a%20b/", "invalid domain character"},
      // Its last label a number, so an address, and an invalid one.
      {"https://example.0x/", "invalid IPv4 address"},
      {"https://1.2.3.0xffffffffffffffffffff/", "invalid IPv4 address"},
      {"https://1.2.3.99999999999999999999/", "invalid IPv4 address"},
      {"https://1.2.3.08/", "invalid IPv4 address"},
      {"https://\xef\xbc\x91.2.3.4.5/", "invalid IPv4 address"},
      // What UTS #46 refuses: bad Punycode, a right-to-left letter beside a
      // left-to-right one in one label, ill-formed UTF-8, nothing left.
      {"https://xn--a.\xc3\xa9xample/", "invalid international domain name"},
      {"https://a\xd7\x90.example/", "invalid international domain name"},
      {"https://%FF.example/", "invalid international domain name"},
      {"https://\xff.example/", "invalid international domain name"},
      {"https://%C2%AD/", "invalid international domain name"},
      // Forbidden code points, also when they come out of the mapping.
      {"https://b\xc3\xbc<cher.example/", "invalid domain character"},
      {"https://b\xc3\xbc" "cher%2Fx.example/", "invalid domain character"},
      {"https://a%25b/", "invalid domain character"},
  };
  for (const auto& [in, error] : cases) {
    SCOPED_TRACE(in);
    auto u = Url::parse(in);
    ASSERT_FALSE(u) << u->serialize();
    EXPECT_NE(u.error().message().find(error), std::string::npos) << u.error().message();
  }
}

// A resource below a base URL, with a query built from text: each name
// and value percent-encoded with the component set, so the query has the
// parameters it was given and no others.
TEST(Url, BelowWithQuery) {
  const struct {
    std::string base;
    std::string name, value;
    std::string out;
  } cases[] = {
      {"https://agg.example", "q", "a b", "https://agg.example/x/y?q=a%20b&n=1"},
      {"https://agg.example/base//?old=1#f", "q", "a+b", "https://agg.example/base/x/y?q=a%2Bb&n=1"},
      {"http://127.0.0.1:8080/b", "q", "a&n=2", "http://127.0.0.1:8080/b/x/y?q=a%26n%3D2&n=1"},
      {"https://agg.example/", "q", "#frag", "https://agg.example/x/y?q=%23frag&n=1"},
      {"https://agg.example/", "q", "100%25", "https://agg.example/x/y?q=100%2525&n=1"},
      {"https://agg.example/", "q", "\xc3\xa9\xe2\x82\xac", "https://agg.example/x/y?q=%C3%A9%E2%82%AC&n=1"},
      {"https://agg.example/", "q", "-._~!'()*", "https://agg.example/x/y?q=-._~!'()*&n=1"},
      {"https://agg.example/", "a b=", "", "https://agg.example/x/y?a%20b%3D=&n=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.value);
    auto base = Url::parse(c.base);
    ASSERT_TRUE(base);
    Url u = base->below("x/y");
    u.set_query({{c.name, c.value}, {"n", "1"}});
    EXPECT_EQ(u.serialize(), c.out);
    auto again = Url::parse(u.serialize());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->serialize(), c.out);
  }
  // The fragment stays when only the query is replaced.
  auto u = Url::parse("https://h/p?a=1#f");
  ASSERT_TRUE(u);
  u->set_query({{"b", "2 3"}});
  EXPECT_EQ(u->serialize(), "https://h/p?b=2%203#f");
}

TEST(Url, JoinReadsRedirectTargets) {
  auto base = Url::parse("https://agg.example:8443/a/b?x=1");
  ASSERT_TRUE(base);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/c", "https://agg.example:8443/c"},
      {"c?y=2", "https://agg.example:8443/a/c?y=2"},
      {"../d", "https://agg.example:8443/d"},
      {"?z", "https://agg.example:8443/a/b?z"},
      {"//other.example/p", "https://other.example/p"},
      {"http://OTHER.example:80/q", "http://other.example/q"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"/with space", "https://agg.example:8443/with%20space"},
  };
  for (const auto& [ref, out] : cases) {
    SCOPED_TRACE(ref);
    auto u = base->join(ref);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->serialize(), out);
  }
  EXPECT_FALSE(base->join("https://[::1"));
}

// Log lines show where a URL leads, never the credentials in it.
TEST(Url, LoggedWithoutCredentials) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:pw@agg.example:8443/base/?token=s3cret#f", "https://agg.example:8443/base/"},
      {"http://127.0.0.1:9000/hook?key=1", "http://127.0.0.1:9000/hook"},
      {"https://agg.example", "https://agg.example/"},
      // Text that does not parse is cut the same way.
      {"https://user:pw@exa mple/x?token=1", "https://exa mple/x"},
      {"not a url?secret", "not a url"},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(loggable_url(text), shown);
  }
}

}  // namespace
}  // namespace http
