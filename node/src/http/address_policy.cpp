#include "http/address_policy.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace http {

using boost::asio::ip::address;

namespace {

bool is_private_v4(const boost::asio::ip::address_v4::bytes_type& b) {
  const bool broadcast = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0xff; });
  return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) || (b[0] & 0xf0) == 224 || broadcast;
}

bool is_local_name(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local");
}

std::unexpected<base::Error> refuse(UrlCheckErrc kind, std::string message) {
  return std::unexpected(base::Error(std::move(message)).with_kind(kind));
}

// The first address the classifier calls private, if any.
const address* first_private(std::span<const address> resolved, const AddressClassifier& is_private) {
  auto it = std::find_if(resolved.begin(), resolved.end(), is_private);
  return it == resolved.end() ? nullptr : &*it;
}

}  // namespace

bool is_private_or_local_ip(const address& ip) {
  if (ip.is_v4()) return is_private_v4(ip.to_v4().to_bytes());
  auto b = ip.to_v6().to_bytes();
  bool high_zero = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  if (high_zero && (b[15] == 0 || b[15] == 1)) return true;
  // ::ffff:a.b.c.d and ::a.b.c.d reach the IPv4 address they carry (a
  // dual-stack socket connects ::ffff:127.0.0.1 to loopback), so they are
  // judged by it.
  bool first_ten_zero = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
  bool mapped = first_ten_zero && b[10] == 0xff && b[11] == 0xff;
  bool compatible = first_ten_zero && b[10] == 0 && b[11] == 0;
  if (mapped || compatible) return is_private_v4({b[12], b[13], b[14], b[15]});
  // 64:ff9b::a.b.c.d, the well-known NAT64 prefix: the network's
  // translator connects it to a.b.c.d, so 64:ff9b::7f00:1 reaches the
  // loopback address of the translator (this machine, when it runs one),
  // and it is judged by the IPv4 address.
  const bool nat64 = b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b &&
                     std::all_of(b.begin() + 4, b.begin() + 12, [](uint8_t x) { return x == 0; });
  if (nat64) return is_private_v4({b[12], b[13], b[14], b[15]});
  // 64:ff9b:1::/48 is the prefix for translators of one network's own:
  // the operator picks the prefix length inside it, and with it where the
  // IPv4 address sits (after 48, 56, 64 or 96 bits), so the address alone
  // does not say which host it reaches. None is reachable from outside
  // that network, so all are private.
  if (b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0 && b[5] == 1) return true;
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xff;
}

bool is_private_host(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && is_private_or_local_ip(ip);
}

bool is_local_host(const Url& url) {
  switch (url.host_kind) {
    case Url::HostKind::domain:
      return is_local_name(url.host);
    case Url::HostKind::ipv4:
    case Url::HostKind::ipv6:
      return is_private_host(url.bare_host());
    case Url::HostKind::none:
      break;
  }
  return false;
}

AddressPolicy address_policy(AddressRules rules, AddressClassifier is_private) {
  return [rules, is_private = std::move(is_private)](const Url& url, std::span<const address> resolved) -> base::Status {
    switch (rules) {
      case AddressRules::aggregator:
      case AddressRules::blobs:
        if (is_local_host(url)) return {};
        if (url.scheme != "https") return base::fail(fmt::format("{} is not an https URL", url.for_log()));
        if (const address* a = first_private(resolved, is_private)) {
          return base::fail(fmt::format("{} resolves to the local/private address {}", url.host, a->to_string()));
        }
        return {};
      case AddressRules::aggregator_start_up:
        if (url.scheme != "https") return base::fail("aggregator URL must use https://");
        if (url.host_kind == Url::HostKind::domain && is_local_name(url.host)) {
          return base::fail("aggregator URL host is local/private");
        }
        if (first_private(resolved, is_private)) {
          return base::fail(fmt::format("aggregator host '{}' resolves to local/private IP", url.bare_host()));
        }
        return {};
      case AddressRules::skill_download:
        if (url.scheme != "https") return base::fail("only HTTPS URLs are accepted");
        if (first_private(resolved, is_private)) return base::fail("private/loopback hosts are not allowed");
        return {};
      case AddressRules::webhook:
        return {};
    }
    return base::fail("unknown address rules");
  };
}

std::string_view name_of(UrlCheckErrc kind) {
  switch (kind) {
    case UrlCheckErrc::scheme:
      return "url_check.scheme";
    case UrlCheckErrc::no_host:
      return "url_check.no_host";
    case UrlCheckErrc::local_host:
      return "url_check.local_host";
    case UrlCheckErrc::lookup:
      return "url_check.lookup";
    case UrlCheckErrc::no_addresses:
      return "url_check.no_addresses";
    case UrlCheckErrc::private_address:
      return "url_check.private_address";
  }
  return "unknown";
}

std::error_code make_error_code(UrlCheckErrc kind) {
  static const base::KindCategory<UrlCheckErrc> category("url_check", name_of);
  return {static_cast<int>(kind), category};
}

boost::asio::awaitable<base::Status> check_url(AddressRules rules, Url url, std::shared_ptr<Resolver> resolver) {
  if (rules == AddressRules::webhook) co_return base::Status{};
  // A local host is the operator's own; the rules that allow one allow it
  // over plain http too, where no third party can choose the URL.
  const bool local_allowed = rules == AddressRules::aggregator || rules == AddressRules::blobs;
  const bool local = is_local_host(url);
  if (url.scheme != "https" && !(local_allowed && local)) {
    co_return refuse(UrlCheckErrc::scheme, fmt::format("{} is not an https URL", url.for_log()));
  }
  if (url.host_kind == Url::HostKind::none || url.host.empty()) {
    co_return refuse(UrlCheckErrc::no_host, fmt::format("{} has no host", url.for_log()));
  }
  if (local) {
    if (local_allowed) co_return base::Status{};
    co_return refuse(UrlCheckErrc::local_host, fmt::format("{} is a local host", url.host));
  }
  if (url.host_kind != Url::HostKind::domain) co_return base::Status{};  // a public address literal
  auto found = co_await resolver->resolve(url.host, url.port_or_default());
  if (!found) {
    co_return std::unexpected(
        base::Error(fmt::format("cannot resolve {}", url.host), std::move(found.error())).with_kind(UrlCheckErrc::lookup));
  }
  if (found->empty()) co_return refuse(UrlCheckErrc::no_addresses, fmt::format("{} resolved to no addresses", url.host));
  if (const address* a = first_private(*found, is_private_or_local_ip)) {
    co_return refuse(UrlCheckErrc::private_address,
                     fmt::format("{} resolves to the local/private address {}", url.host, a->to_string()));
  }
  co_return base::Status{};
}

}  // namespace http
