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
      {"255.255.255.255", false}, {"8.8.8.8", false},     {"::", true},           {"::1", true},
      {"::2", true} /* ::0.0.0.2 */,          {"fc00::1", true},         {"fd00::1", true},      {"fe80::1", true},
      {"febf::1", true},       {"fec0::1", false},        {"ff02::1", true},      {"2001:db8::1", false},
      // Mapped and compatible addresses are judged by the IPv4 address in them.
      {"::ffff:127.0.0.1", true}, {"::ffff:10.1.2.3", true}, {"::ffff:8.8.8.8", false}, {"::127.0.0.1", true},
      {"::192.168.0.1", true},  {"::8.8.8.8", false},     {"::ffff:100.64.0.1", false}, {"::1:0:0:1", false},
  };
  for (const auto& [text, local] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_private_or_local_ip(make_address(text)), local);
  }
}

TEST(AddressPolicy, AggregatorRule) {
  struct Case {
    std::string url;
    std::vector<std::string> resolved;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://agg.example/", {"93.184.216.34", "2606:2800:220:1::1"}, true},
      {"https://agg.example/", {"93.184.216.34", "192.168.1.10"}, false},  // one private answer is enough
      {"https://agg.example/", {"127.0.0.1"}, false},                      // a rebound name
      {"https://agg.example/", {"::1"}, false},
      {"http://agg.example/", {"93.184.216.34"}, false},  // public hosts only over https
      {"http://localhost:8080/", {"127.0.0.1", "::1"}, true},
      {"http://agents.localhost/", {"127.0.0.1"}, true},
      {"http://box.local/", {"192.168.1.7"}, true},
      {"http://10.0.0.5/", {"10.0.0.5"}, true},
      {"https://[fd00::1]/", {"fd00::1"}, true},
      {"https://8.8.8.8/", {"8.8.8.8"}, true},
      {"http://8.8.8.8/", {"8.8.8.8"}, false},
      // A name that resolves to a mapped loopback address reaches loopback.
      {"https://agg.example/", {"::ffff:127.0.0.1"}, false},
      {"https://[::ffff:127.0.0.1]/", {"::ffff:127.0.0.1"}, true},  // a local literal, as 127.0.0.1 is
  };
  auto policy = aggregator_policy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " -> " + c.resolved.front());
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url);
    std::vector<boost::asio::ip::address> addrs;
    for (const auto& a : c.resolved) addrs.push_back(make_address(a));
    auto verdict = policy(*url, addrs);
    EXPECT_EQ(verdict.has_value(), c.allowed) << (verdict ? "" : verdict.error().message());
  }
}

}  // namespace
}  // namespace http
