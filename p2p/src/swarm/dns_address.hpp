// Addresses named through DNS, and what they resolve to when dialled.
//
//   "/dns4/H/tcp/P", "/dns6/H/udp/P/quic-v1", "/dns/H/..."  the name's A
//       records (dns4), AAAA records (dns6) or both (dns: IPv6 first), each
//       in place of the name, the rest of the address kept;
//   "/dnsaddr/H[/...]"  the "dnsaddr=<multiaddr>" strings of the TXT records
//       of "_dnsaddr.H"; nested /dnsaddr entries are resolved in turn, up to
//       `kMaxDnsaddrDepth` deep and `kMaxDnsaddrLookups` TXT lookups in all.
//       Whatever followed the name (in practice "/p2p/ID") must end each
//       entry kept, so a shared record of many peers yields only the one
//       dialled.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "base/error.hpp"
#include "p2p/dns_resolver.hpp"
#include "p2p/multiaddr.hpp"

namespace p2p::dns_address {

namespace asio = boost::asio;

inline constexpr int kMaxDnsaddrDepth = 4;
inline constexpr int kMaxDnsaddrLookups = 16;
// Addresses one /dnsaddr name may stand for, after filtering.
inline constexpr size_t kMaxDnsaddrAddresses = 32;

// Whether `addr` starts with a name to resolve: /dns, /dns4 or /dns6 before
// TCP or QUIC (optionally ending in /p2p/ID), or /dnsaddr.
bool is_named(const Multiaddr& addr);

// What `addr` stands for; fails when the name does not resolve or nothing
// it resolves to fits. /dns* names give IP addresses; /dnsaddr entries may
// themselves be /dns* names, left for the caller to resolve.
asio::awaitable<base::Result<std::vector<Multiaddr>>> resolve(std::shared_ptr<dns::Resolver> resolver,
                                                              Multiaddr addr);

}  // namespace p2p::dns_address
