// Which addresses an AutoNAT server dials back for a peer's DIAL.
//
// Only the IP address the peer's connection comes from is ever dialled (the
// AutoNAT spec's guard against being made to dial a third party, RFC 3489
// 12.1.1): each address the peer names keeps its transport and port, and its
// IP is replaced by the observed one. Addresses of the other IP family, host
// names, relayed addresses, transports we cannot dial and port 0 are left
// out, and so is an address that names a peer other than the asker.
#pragma once

#include <cstddef>
#include <vector>

#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"

namespace p2p::autonat {

// At most `max` addresses, without repeats, in the order the peer gave them,
// without a /p2p/ suffix. Empty when `observed` does not start with an IP.
std::vector<Multiaddr> dial_back_addresses(const Multiaddr& observed, const PeerId& peer,
                                           const std::vector<Multiaddr>& asked, size_t max);

}  // namespace p2p::autonat
