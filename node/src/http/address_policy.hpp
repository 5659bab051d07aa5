// Address rules: which addresses an outbound request may connect to, by the
// kind of request it is.
//
// The client resolves the URL's host itself, hands the URL and every
// address found to the request's policy, and connects only to those same
// addresses when the policy lets them pass. It does so again for every
// redirect, so neither a DNS answer that changes after a URL was checked
// (rebinding) nor a redirect can lead a request somewhere its policy
// refuses. A URL the node keeps (the aggregator's) is checked once before
// its first use too, by `check_url`, under the same rules.
//
//   Request r{.url = base + "/ingest/envelope", .policy = address_policy(AddressRules::aggregator)};
//   if (auto ok = co_await check_url(AddressRules::aggregator_start_up, url, resolver); !ok) ...
//
// There is one classifier of private addresses (`is_private_or_local_ip`);
// the rule sets differ only in the schemes they allow and in whether a
// local host (the operator's own machine or network) may be reached.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "http/resolver.hpp"
#include "http/url.hpp"

namespace http {

// Whether a request to `url` may connect to `resolved` (every address of
// the host; never empty). An error refuses the hop; its message says why.
using AddressPolicy =
    std::function<base::Status(const Url& url, std::span<const boost::asio::ip::address> resolved)>;

// The private-address classifier. True for 0.0.0.0/8 (0.0.0.0 reaches this
// machine), 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16, 224/4 and
// 255.255.255.255 (multicast and broadcast are never a server); ::, ::1,
// fc00::/7, fe80::/10, ff00::/8. IPv4-mapped (::ffff:a.b.c.d) and
// IPv4-compatible (::a.b.c.d) IPv6 addresses, and those of the well-known
// NAT64 prefix (64:ff9b::a.b.c.d), are judged by the IPv4 address they
// carry; the local-use NAT64 prefix 64:ff9b:1::/48 is private as a whole.
// 100.64/10, the rest of 240/4 and fec0::/10 are public.
bool is_private_or_local_ip(const boost::asio::ip::address& ip);
using AddressClassifier = std::function<bool(const boost::asio::ip::address&)>;

// A URL's host text (IPv6 without brackets) that is private by itself:
// "localhost" or an address literal the classifier calls private. A domain
// name is not: what it resolves to is checked on each hop.
bool is_private_host(std::string_view host);

// Whether the URL names the operator's own machine or network: the domain
// "localhost", a name ending in ".localhost" or ".local", or a private
// address literal.
bool is_local_host(const Url& url);

enum class AddressRules {
  // Records, agent searches and the hosting heartbeat: a local host (an
  // aggregator the operator runs beside the node) over http or https at
  // whatever it resolves to; any other host over https, every address public.
  aggregator,
  // Uploads to the aggregator's blob store: the aggregator's rule.
  blobs,
  // The signed start-up exchange with the aggregator (push token, wake
  // notice, held messages): https, no local host, every address public.
  aggregator_start_up,
  // Skill files from a URL an API request names: https on every hop, every
  // address public.
  skill_download,
  // The operator's own webhook, most often the agent application on this
  // machine: any scheme, any address.
  webhook,
};

// The per-hop policy of a rule set. `is_private` replaces the classifier in
// tests that serve from 127.0.0.1.
AddressPolicy address_policy(AddressRules rules, AddressClassifier is_private = is_private_or_local_ip);

// Why `check_url` refused a URL (`base::Error::kind`).
enum class UrlCheckErrc {
  scheme = 1,       // a scheme the rules do not allow for this host
  no_host,          // the URL has no host
  local_host,       // a local host (name or address literal) the rules refuse
  lookup,           // the host name did not resolve (the cause says why)
  no_addresses,     // the host name resolved to nothing
  private_address,  // the host name resolves to a private address
};
std::string_view name_of(UrlCheckErrc kind);
std::error_code make_error_code(UrlCheckErrc kind);

// The check of a URL before the node keeps or uses it: the rules' scheme
// and local-host rule, then, for a domain that is not local, one lookup
// whose every address must be public. An address literal is judged without
// a lookup; a local host that the rules allow is accepted without one. The
// error's kind says which step refused.
boost::asio::awaitable<base::Status> check_url(AddressRules rules, Url url, std::shared_ptr<Resolver> resolver);

}  // namespace http

template <>
struct std::is_error_code_enum<http::UrlCheckErrc> : std::true_type {};
