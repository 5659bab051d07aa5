#include "p2p/address_scope.hpp"

#include <algorithm>

namespace p2p {

namespace {

// A prefix of `bits` bits of `net`.
template <size_t N>
struct Range {
  std::array<uint8_t, N> net;
  unsigned bits;
};

template <size_t N>
bool in(const std::array<uint8_t, N>& ip, const Range<N>& r) {
  unsigned whole = r.bits / 8, rest = r.bits % 8;
  for (unsigned i = 0; i < whole; ++i)
    if (ip[i] != r.net[i]) return false;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip[whole] & mask) == (r.net[whole] & mask);
}

constexpr Range<4> kNotGlobal4[] = {
    {{0, 0, 0, 0}, 8},         // "this network"
    {{10, 0, 0, 0}, 8},        // private
    {{100, 64, 0, 0}, 10},     // shared address space (carrier-grade NAT)
    {{127, 0, 0, 0}, 8},       // loopback
    {{169, 254, 0, 0}, 16},    // link-local
    {{172, 16, 0, 0}, 12},     // private
    {{192, 0, 0, 0}, 24},      // protocol assignments
    {{192, 0, 2, 0}, 24},      // documentation
    {{192, 88, 99, 0}, 24},    // deprecated 6to4 relay anycast
    {{192, 168, 0, 0}, 16},    // private
    {{198, 18, 0, 0}, 15},     // benchmarking
    {{198, 51, 100, 0}, 24},   // documentation
    {{203, 0, 113, 0}, 24},    // documentation
    {{224, 0, 0, 0}, 4},       // multicast
    {{240, 0, 0, 0}, 4},       // reserved, and the limited broadcast address
};

using B16 = std::array<uint8_t, 16>;
constexpr Range<16> kGlobalUnicast6 = {B16{0x20}, 3};
constexpr Range<16> kNotGlobal6[] = {
    {B16{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {B16{0x20, 0x01}, 23},              // IETF protocol assignments (Teredo, ORCHID, ...)
    {B16{0x20, 0x02}, 16},              // 6to4: the IPv4 address inside decides, not this one
};
constexpr Range<16> kMapped4 = {B16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};

}  // namespace

bool is_global_ip4(const std::array<uint8_t, 4>& ip) {
  return std::none_of(std::begin(kNotGlobal4), std::end(kNotGlobal4), [&](const auto& r) { return in(ip, r); });
}

bool is_global_ip6(const std::array<uint8_t, 16>& ip) {
  if (in(ip, kMapped4)) return is_global_ip4({ip[12], ip[13], ip[14], ip[15]});
  // Everything outside 2000::/3 (loopback, unique local, link-local,
  // multicast, unspecified, NAT64) is not reachable as itself.
  if (!in(ip, kGlobalUnicast6)) return false;
  return std::none_of(std::begin(kNotGlobal6), std::end(kNotGlobal6), [&](const auto& r) { return in(ip, r); });
}

bool is_global(const Multiaddr& addr) {
  if (addr.has(Protocol::p2p_circuit)) return false;
  auto comps = addr.components();
  if (comps.empty()) return false;
  const auto& v = comps.front().value();
  if (comps.front().protocol() == Protocol::ip4 && v.size() == 4) return is_global_ip4({v[0], v[1], v[2], v[3]});
  if (comps.front().protocol() == Protocol::ip6 && v.size() == 16) {
    std::array<uint8_t, 16> ip{};
    std::copy(v.begin(), v.end(), ip.begin());
    return is_global_ip6(ip);
  }
  return false;
}

boost::asio::ip::address host_prefix(const boost::asio::ip::address& ip) {
  if (!ip.is_v6()) return ip;
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

}  // namespace p2p
