#include "http/address_policy.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace http {

using boost::asio::ip::address;

namespace {

bool is_private_or_local_v4(const boost::asio::ip::address_v4::bytes_type& b) {
  return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) || (b[0] & 0xf0) == 224;
}

}  // namespace

bool is_private_or_local_ip(const address& ip) {
  if (ip.is_v4()) return is_private_or_local_v4(ip.to_v4().to_bytes());
  auto b = ip.to_v6().to_bytes();
  bool high_zero = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  if (high_zero && (b[15] == 0 || b[15] == 1)) return true;
  // ::ffff:a.b.c.d and ::a.b.c.d reach the IPv4 address they carry (a
  // dual-stack socket connects ::ffff:127.0.0.1 to loopback), so they are
  // judged by it.
  bool first_ten_zero = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
  bool mapped = first_ten_zero && b[10] == 0xff && b[11] == 0xff;
  bool compatible = first_ten_zero && b[10] == 0 && b[11] == 0;
  if (mapped || compatible) return is_private_or_local_v4({b[12], b[13], b[14], b[15]});
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xff;
}

bool is_local_aggregator_host(const Url& url) {
  switch (url.host_kind) {
    case Url::HostKind::domain:
      return url.host == "localhost" || url.host.ends_with(".localhost") || url.host.ends_with(".local");
    case Url::HostKind::ipv4:
    case Url::HostKind::ipv6: {
      boost::system::error_code ec;
      auto ip = boost::asio::ip::make_address(url.bare_host(), ec);
      return !ec && is_private_or_local_ip(ip);
    }
    case Url::HostKind::none:
      break;
  }
  return false;
}

AddressPolicy aggregator_policy() {
  return [](const Url& url, std::span<const address> resolved) -> base::Status {
    if (is_local_aggregator_host(url)) return {};
    if (url.scheme != "https") return base::fail(fmt::format("{} is not an https URL", url.for_log()));
    for (const auto& a : resolved) {
      if (is_private_or_local_ip(a)) {
        return base::fail(fmt::format("{} resolves to the local/private address {}", url.host, a.to_string()));
      }
    }
    return {};
  };
}

}  // namespace http
