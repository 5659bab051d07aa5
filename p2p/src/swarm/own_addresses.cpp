#include "p2p/own_addresses.hpp"

#include <algorithm>

namespace p2p {

std::optional<Multiaddr> dialable_transport(const Multiaddr& addr) {
  auto comps = addr.without_peer_id().components();
  if (comps.size() < 2 || (comps[0].protocol() != Protocol::ip4 && comps[0].protocol() != Protocol::ip6))
    return std::nullopt;
  const auto& t = comps[1];
  auto port = t.port();
  if (!port || *port == 0) return std::nullopt;
  Multiaddr out;
  if (t.protocol() == Protocol::tcp && comps.size() == 2) {
    out.push(t);
    return out;
  }
  if (t.protocol() == Protocol::udp && comps.size() == 3 && comps[2].protocol() == Protocol::quic_v1) {
    out.push(t).push(comps[2]);
    return out;
  }
  return std::nullopt;
}

std::vector<Multiaddr> own_address_candidates(const Swarm& swarm, const Identify* identify) {
  std::vector<Multiaddr> out;
  auto add = [&](Multiaddr a) {
    a = a.without_peer_id();
    if (!dialable_transport(a)) return;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  };
  auto listening = swarm.listen_addresses();
  for (const auto& a : listening) add(a);
  if (!identify) return out;
  for (const auto& peer : swarm.connected_peers()) {
    const auto* info = identify->info(peer);
    if (!info || !info->observed_addr) continue;
    auto seen = dialable_transport(*info->observed_addr);
    if (!seen) continue;
    const auto ip = info->observed_addr->components().front();
    // QUIC dials leave from the listening socket, so a QUIC address observed
    // is the NAT's mapping of that socket, port included: dialled there, we
    // are reached even through a NAT that does not keep our port. Only while
    // we listen on QUIC in that family, though; else the port was a dial's
    // ephemeral one. TCP dials leave from ephemeral ports: of what is
    // observed there only the IP is ours to offer.
    if (seen->components().front().protocol() == Protocol::udp) {
      bool quic_listener = std::any_of(listening.begin(), listening.end(), [&](const Multiaddr& l) {
        auto ours = dialable_transport(l);
        return ours && l.components().front().protocol() == ip.protocol() &&
               ours->components().front().protocol() == Protocol::udp;
      });
      if (quic_listener) add(info->observed_addr->without_peer_id());
    }
    for (const auto& l : listening) {
      auto ours = dialable_transport(l);
      if (!ours || l.components().front().protocol() != ip.protocol()) continue;
      if (ours->components().front().protocol() != seen->components().front().protocol()) continue;
      Multiaddr a;
      a.push(ip).encapsulate(*ours);
      add(std::move(a));
    }
  }
  return out;
}

}  // namespace p2p
