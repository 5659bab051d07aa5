// The aggregator's address classes and its policy over resolved addresses.
#include "http/address_policy.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

using boost::asio::ip::make_address;

TEST(AddressPolicy, PrivateAndLocalAddressClasses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.1.2.3", true},       {"10.0.0.5", true},        {"127.0.0.1", true},    {"169.254.9.9", true},
      {"172.16.0.1", true},    {"172.31.255.255", true},  {"172.32.0.1", false},  {"192.168.1.1", true},
      {"224.0.0.1", true},     {"239.255.255.255", true}, {"100.64.0.1", false},  {"240.0.0.1", false},
      {"255.255.255.255", true}, {"255.255.255.254", false}, {"8.8.8.8", false},     {"::", true},           {"::1", true},
      {"::2", true} /* ::0.0.0.2 */,          {"fc00::1", true},         {"fd00::1", true},      {"fe80::1", true},
      {"febf::1", true},       {"fec0::1", false},        {"ff02::1", true},      {"2001:db8::1", false},
      // Mapped and compatible addresses are judged by the IPv4 address in them.
      {"::ffff:127.0.0.1", true}, {"::ffff:10.1.2.3", true}, {"::ffff:8.8.8.8", false}, {"::127.0.0.1", true},
      {"::192.168.0.1", true},  {"::8.8.8.8", false},     {"::ffff:100.64.0.1", false}, {"::1:0:0:1", false},
      // So are those of the well-known NAT64 prefix, which a translator
      // turns into that IPv4 address.
      {"64:ff9b::7f00:1", true}, {"64:ff9b::127.0.0.1", true}, {"64:ff9b::7f12:3456", true},
      {"64:ff9b::", true} /* 0.0.0.0 */, {"64:ff9b::a00:5", true}, {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::ac10:1", true}, {"64:ff9b::c0a8:101", true}, {"64:ff9b::e000:1", true},
      {"64:ff9b::ffff:ffff", true}, {"64:ff9b::808:808", false}, {"64:ff9b::6440:1", false},
      // Outside the /96: the IPv4 address is not where a translator reads it.
      {"64:ff9b:0:0:1::7f00:1", false}, {"64:ff9b:2::7f00:1", false}, {"65:ff9b::7f00:1", false},
      // The local-use NAT64 prefix: where the IPv4 address sits is the
      // operator's choice, so every address of it is private.
      {"64:ff9b:1::7f00:1", true}, {"64:ff9b:1:7f00:0:100::", true}, {"64:ff9b:1::808:808", true},
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", true}, {"64:ff9b:1:0:0:0:0:0", true}, {"64:ff9b:0:ffff::1", false},
  };
  for (const auto& [text, local] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_private_or_local_ip(make_address(text)), local);
  }
}

// A URL's host that is private by itself: "localhost" (as the URL parser
// writes it, lower case) or a private address literal; names are judged by
// what they resolve to, later.
TEST(AddressPolicy, PrivateHosts) {
  const struct {
    std::string host;
    bool is_private;
  } cases[] = {
      {"localhost", true},        {"10.1.2.3", true},      {"127.0.0.1", true},    {"172.16.0.1", true},
      {"172.31.255.255", true},   {"172.32.0.1", false},   {"192.168.0.1", true},  {"169.254.1.1", true},
      {"0.0.0.0", true},          {"0.1.2.3", true},       {"255.255.255.255", true}, {"::1", true},
      {"::", true},               {"fe80::1", true},       {"febf::1", true},      {"fec0::1", false},
      {"fc00::1", true},          {"fdff::1", true},       {"::ffff:192.168.0.1", true}, {"::ffff:8.8.8.8", false},
      {"::192.168.0.1", true},    {"100.64.0.1", false},   {"224.0.0.1", true},    {"ff02::1", true},
      {"8.8.8.8", false},         {"skills.example", false}, {"LOCALHOST", false}, {"localhost.", false},
      {"64:ff9b::7f00:1", true},  {"64:ff9b::127.0.0.1", true}, {"64:ff9b::a00:1", true},
      {"64:ff9b:1::808:808", true}, {"64:ff9b::8.8.8.8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_host(c.host), c.is_private) << c.host;
}

// Each caller's rule set over a hop's URL and what its host resolved to.
TEST(AddressPolicy, RuleSets) {
  using R = AddressRules;
  struct Case {
    R rules;
    std::string url;
    std::vector<std::string> resolved;
    std::string refusal;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {R::aggregator, "https://agg.example/", {"93.184.216.34", "2606:2800:220:1::1"}, ""},
      // One private answer is enough.
      {R::aggregator, "https://agg.example/", {"93.184.216.34", "192.168.1.10"},
       "agg.example resolves to the local/private address 192.168.1.10"},
      {R::aggregator, "https://agg.example/", {"127.0.0.1"}, "agg.example resolves to the local/private address 127.0.0.1"},
      {R::aggregator, "https://agg.example/", {"::1"}, "agg.example resolves to the local/private address ::1"},
      {R::aggregator, "http://agg.example/x?k=1", {"93.184.216.34"}, "http://agg.example/x is not an https URL"},
      {R::aggregator, "http://localhost:8080/", {"127.0.0.1", "::1"}, ""},
      {R::aggregator, "http://agents.localhost/", {"127.0.0.1"}, ""},
      {R::aggregator, "http://box.local/", {"192.168.1.7"}, ""},
      {R::aggregator, "http://10.0.0.5/", {"10.0.0.5"}, ""},
      {R::aggregator, "https://[fd00::1]/", {"fd00::1"}, ""},
      {R::aggregator, "https://8.8.8.8/", {"8.8.8.8"}, ""},
      {R::aggregator, "http://8.8.8.8/", {"8.8.8.8"}, "http://8.8.8.8/ is not an https URL"},
      // A name that resolves to a mapped loopback address reaches loopback.
      {R::aggregator, "https://agg.example/", {"::ffff:127.0.0.1"},
       "agg.example resolves to the local/private address ::ffff:127.0.0.1"},
      {R::aggregator, "https://[::ffff:127.0.0.1]/", {"::ffff:127.0.0.1"}, ""},  // a local literal, as 127.0.0.1 is
      // So do the NAT64 forms of loopback and of private addresses.
      {R::aggregator, "https://agg.example/", {"64:ff9b::7f00:1"},
       "agg.example resolves to the local/private address 64:ff9b::7f00:1"},
      {R::aggregator, "https://agg.example/", {"93.184.216.34", "64:ff9b:1::5db8:d822"},
       "agg.example resolves to the local/private address 64:ff9b:1::5db8:d822"},
      {R::aggregator, "https://agg.example/", {"64:ff9b::5db8:d822"}, ""},
      {R::aggregator, "http://[64:ff9b::7f00:1]:8080/", {"64:ff9b::7f00:1"}, ""},  // local, as 127.0.0.1:8080 is
      {R::aggregator_start_up, "https://[64:ff9b::7f00:1]/", {"64:ff9b::7f00:1"},
       "aggregator host '64:ff9b::7f00:1' resolves to local/private IP"},
      {R::skill_download, "https://[64:ff9b::a00:1]/", {"64:ff9b::a00:1"}, "private/loopback hosts are not allowed"},
      {R::blobs, "http://localhost:9/", {"127.0.0.1"}, ""},
      {R::blobs, "https://agg.example/", {"10.0.0.1"}, "agg.example resolves to the local/private address 10.0.0.1"},
      {R::aggregator_start_up, "https://agg.example/", {"93.184.216.34"}, ""},
      {R::aggregator_start_up, "http://agg.example/", {"93.184.216.34"}, "aggregator URL must use https://"},
      {R::aggregator_start_up, "https://localhost/", {"127.0.0.1"}, "aggregator URL host is local/private"},
      {R::aggregator_start_up, "https://[::1]/", {"::1"}, "aggregator host '::1' resolves to local/private IP"},
      {R::aggregator_start_up, "https://agg.example/", {"224.0.0.1"},
       "aggregator host 'agg.example' resolves to local/private IP"},
      {R::skill_download, "https://skills.example/", {"93.184.216.34"}, ""},
      {R::skill_download, "http://skills.example/", {"93.184.216.34"}, "only HTTPS URLs are accepted"},
      {R::skill_download, "https://skills.example/", {"0.0.0.0"}, "private/loopback hosts are not allowed"},
      {R::skill_download, "https://skills.example/", {"::192.168.0.1"}, "private/loopback hosts are not allowed"},
      {R::webhook, "http://127.0.0.1:9000/hook", {"127.0.0.1"}, ""},
      {R::webhook, "http://hooks.example/", {"10.0.0.1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " -> " + c.resolved.front());
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url);
    std::vector<boost::asio::ip::address> addrs;
    for (const auto& a : c.resolved) addrs.push_back(make_address(a));
    auto verdict = address_policy(c.rules)(*url, addrs);
    EXPECT_EQ(verdict ? "" : verdict.error().message(), c.refusal);
  }
}

}  // namespace
}  // namespace http
