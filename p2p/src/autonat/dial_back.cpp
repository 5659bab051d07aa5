/*
 * Builds the dial list in one pass over the requested addresses, filtering each one and then
 * joining the observed IP component to its transport part.
 */
#include "autonat/dial_back.hpp"

#include <algorithm>

#include "p2p/own_addresses.hpp"

namespace p2p::autonat {

namespace {

bool is_ip(Protocol p) { return p == Protocol::ip4 || p == Protocol::ip6; }

}  // namespace

std::vector<Multiaddr> dial_back_addresses(const Multiaddr& observed, const PeerId& peer,
                                           const std::vector<Multiaddr>& asked, size_t max) {
  std::vector<Multiaddr> out;
  auto obs = observed.components();
  if (obs.empty() || !is_ip(obs[0].protocol())) return out;
  const Component& ip = obs[0];
  for (const auto& a : asked) {
    if (out.size() >= max) break;
    if (auto named = a.peer_id(); named && *named != peer) continue;
    auto comps = a.components();
    if (comps.empty() || comps[0].protocol() != ip.protocol()) continue;
    auto transport = dialable_transport(a);
    if (!transport) continue;
    Multiaddr target;
    target.push(ip).encapsulate(*transport);
    if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(std::move(target));
  }
  return out;
}

}  // namespace p2p::autonat
