#include "kad/dial_addresses.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "base/text.hpp"

#include "p2p/address_scope.hpp"

namespace p2p::kad {

namespace {

enum class Transport { Tcp, Quic, WebSocket, Relayed };

std::optional<std::array<uint8_t, 4>> ip4_of(const Component& c) {
  if (c.protocol() != Protocol::ip4 || c.value().size() != 4) return std::nullopt;
  const auto& v = c.value();
  return std::array<uint8_t, 4>{v[0], v[1], v[2], v[3]};
}

std::optional<std::array<uint8_t, 16>> ip6_of(const Component& c) {
  if (c.protocol() != Protocol::ip6 || c.value().size() != 16) return std::nullopt;
  std::array<uint8_t, 16> ip{};
  std::copy(c.value().begin(), c.value().end(), ip.begin());
  return ip;
}

bool is_dns(Protocol p) {
  return p == Protocol::dns || p == Protocol::dns4 || p == Protocol::dns6 || p == Protocol::dnsaddr;
}

// An IP nobody can be dialled at, whoever names it: the unspecified
// address ("this host" to the kernel), "this network", multicast, broadcast
// and the reserved class E range.
bool never_dialled(const Component& ip) {
  if (auto v4 = ip4_of(ip)) return (*v4)[0] == 0 || (*v4)[0] >= 224;
  if (auto v6 = ip6_of(ip)) {
    if ((*v6)[0] == 0xff) return true;  // multicast
    if (std::all_of(v6->begin(), v6->end(), [](uint8_t b) { return b == 0; })) return true;
    const std::array<uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped.begin(), mapped.end(), v6->begin()))
      return (*v6)[12] == 0 || (*v6)[12] >= 224;
  }
  return false;
}

bool is_public_ip(const Component& ip) {
  if (auto v4 = ip4_of(ip)) return is_global_ip4(*v4);
  if (auto v6 = ip6_of(ip)) return is_global_ip6(*v6);
  return false;
}

// A host name that stands for this host, or an IP literal in disguise that
// the resolver would hand back unchecked.
bool names_this_host(const Component& dns) {
  auto host = base::ascii_lower(dns.value_text());
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

// The transport of a well-formed address, or nothing: an IP or a host name,
// then TCP (maybe with WebSocket) or UDP with QUIC v1, maybe followed by a
// relay hop; another peer's trailing id, a zero port, and anything else
// leave it out. `hosts` gets the address's IP / name components.
std::optional<Transport> transport_of(const std::vector<Component>& comps, const PeerId& peer,
                                      std::vector<const Component*>& hosts) {
  size_t i = 0;
  std::optional<Transport> found;
  auto next_is = [&](Protocol p) { return i < comps.size() && comps[i].protocol() == p; };
  if (comps.empty()) return std::nullopt;
  auto first = comps[i].protocol();
  if (first != Protocol::ip4 && first != Protocol::ip6 && !is_dns(first)) return std::nullopt;
  hosts.push_back(&comps[i++]);
  if (first == Protocol::dnsaddr) {
    found = Transport::Tcp;  // resolved to full addresses later
  } else if (next_is(Protocol::tcp)) {
    if (comps[i++].port().value_or(0) == 0) return std::nullopt;
    found = Transport::Tcp;
    if (next_is(Protocol::ws) || next_is(Protocol::wss)) {
      ++i;
      found = Transport::WebSocket;
    }
  } else if (next_is(Protocol::udp)) {
    if (comps[i++].port().value_or(0) == 0) return std::nullopt;
    if (!next_is(Protocol::quic_v1)) return std::nullopt;
    ++i;
    found = Transport::Quic;
  } else {
    return std::nullopt;
  }
  // Then the peer's own id, or a relay's id and the circuit (one relay hop),
  // maybe followed by the peer's id.
  if (next_is(Protocol::p2p)) {
    auto id = comps[i].peer_id();
    ++i;
    if (next_is(Protocol::p2p_circuit)) {
      ++i;
      if (!id || *id == peer) return std::nullopt;
      if (i == comps.size()) return Transport::Relayed;
      if (next_is(Protocol::p2p) && i + 1 == comps.size() && comps[i].peer_id() == peer) return Transport::Relayed;
      return std::nullopt;
    }
    if (i != comps.size() || id != peer) return std::nullopt;
    return found;
  }
  if (i == comps.size()) return found;
  return std::nullopt;
}

}  // namespace

bool may_name_local_addresses(const Multiaddr& remote) {
  if (remote.has(Protocol::p2p_circuit)) return false;
  auto comps = remote.components();
  if (comps.empty() || (!ip4_of(comps.front()) && !ip6_of(comps.front()))) return false;
  return !is_public_ip(comps.front());
}

namespace {

std::optional<Transport> usable_transport(const Multiaddr& addr, const PeerId& peer, bool local_allowed) {
  auto comps = addr.components();
  std::vector<const Component*> hosts;
  auto transport = transport_of(comps, peer, hosts);
  if (!transport) return std::nullopt;
  for (const auto* h : hosts) {
    if (is_dns(h->protocol())) {
      if (!local_allowed && names_this_host(*h)) return std::nullopt;
      continue;
    }
    if (never_dialled(*h)) return std::nullopt;
    if (!local_allowed && !is_public_ip(*h)) return std::nullopt;
  }
  return transport;
}

}  // namespace

bool usable_address(const Multiaddr& addr, const PeerId& peer, bool local_allowed) {
  return usable_transport(addr, peer, local_allowed).has_value();
}

bool choose_dial_address(std::vector<Multiaddr>& chosen, const Multiaddr& addr, const PeerId& peer,
                         bool local_allowed, const DialAddressLimits& limits) {
  if (chosen.size() >= limits.per_peer) return false;
  auto transport = usable_transport(addr, peer, local_allowed);
  if (!transport) return false;
  auto clean = *transport == Transport::Relayed ? addr : addr.without_peer_id();
  if (std::find(chosen.begin(), chosen.end(), clean) != chosen.end()) return false;
  size_t same = 0;
  for (const auto& c : chosen) {
    std::vector<const Component*> ignored;
    auto cc = c.components();
    if (transport_of(cc, peer, ignored) == transport) ++same;
  }
  if (same >= limits.per_transport) return false;
  chosen.push_back(std::move(clean));
  return true;
}

}  // namespace p2p::kad
