// Address scope: whether an address can be reached from the public Internet.
//
// AutoNAT asks and answers only about global addresses (a private or loopback
// address says nothing about reachability from outside, and dialling one on a
// stranger's word would aim our dials into our own network). Hole punching
// is not held to it: peers on one private network punch through their
// private addresses (dcutr.hpp). The rule follows the IANA
// special-purpose address registries: private, shared, loopback, link-local,
// documentation, benchmarking, multicast and reserved ranges are not global.
//
//   if (p2p::is_global(addr)) candidates.push_back(addr);
#pragma once

#include <array>
#include <cstdint>

#include "p2p/multiaddr.hpp"

namespace p2p {

bool is_global_ip4(const std::array<uint8_t, 4>& ip);
// IPv4-mapped addresses (::ffff:a.b.c.d) are judged as their IPv4 address.
bool is_global_ip6(const std::array<uint8_t, 16>& ip);

// True when the address starts with a global ip4 or ip6 component; host
// names, relayed and empty addresses are not global.
bool is_global(const Multiaddr& addr);

// The part of an IP address that names one host, for bounds shared per
// host: an IPv4 address as it is, the /64 prefix of an IPv6 one (a host is
// routinely given a whole /64, so counting its single addresses would bound
// nothing), and an IPv4-mapped IPv6 address as the IPv4 address it carries.
boost::asio::ip::address host_prefix(const boost::asio::ip::address& ip);

}  // namespace p2p
