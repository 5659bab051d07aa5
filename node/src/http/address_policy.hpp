// Address policies: which addresses an outbound request may connect to.
//
// The client resolves the URL's host itself, hands the URL and every
// address found to the request's policy, and connects only to those same
// addresses when the policy lets them pass. It does so again for every
// redirect, so neither a DNS answer that changes after a URL was checked
// (rebinding) nor a redirect can lead a request somewhere its policy
// refuses.
//
//   Request r{.url = base + "/ingest/envelope", .policy = http::aggregator_policy()};
//
// A policy sees the hop's URL too, so it can also refuse a scheme (a
// download that must stay on https through its redirects).
#pragma once

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <span>

#include "base/error.hpp"
#include "http/url.hpp"

namespace http {

// Whether a request to `url` may connect to `resolved` (every address of
// the host; never empty). An error refuses the hop; its message says why.
using AddressPolicy =
    std::function<base::Status(const Url& url, std::span<const boost::asio::ip::address> resolved)>;

// The aggregator's address classes. True for 0.0.0.0/8, 10/8, 127/8,
// 169.254/16, 172.16/12, 192.168/16, 224/4; ::, ::1, fc00::/7, fe80::/10,
// ff00::/8. IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d)
// IPv6 addresses are judged by the IPv4 address they carry. 100.64/10, 240/4
// and fec0::/10 are public.
bool is_private_or_local_ip(const boost::asio::ip::address& ip);

// Whether the URL names the operator's own machine or network: the domain
// "localhost", a name ending in ".localhost" or ".local", or an address
// literal of the classes above.
bool is_local_aggregator_host(const Url& url);

// The aggregator's rule: a local host (above) may be reached over http or
// https at whatever it resolves to; any other host must be https and every
// address it resolves to must be public.
AddressPolicy aggregator_policy();

}  // namespace http
