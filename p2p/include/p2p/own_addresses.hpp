// Where peers might reach us: our listen addresses, and behind a NAT the
// address peers see us at with our listening ports.
//
// Behind a NAT our own addresses are private; what identify tells us peers
// observe is the NAT's address. With port preservation (or a forwarded port)
// we are reachable there at our listening port, which is what AutoNAT asks
// about and what hole punching hands the other side to dial.
//
//   for (const auto& a : p2p::own_address_candidates(swarm, identify.get())) ...
#pragma once

#include <optional>
#include <vector>

#include "p2p/identify.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/swarm.hpp"

namespace p2p {

// The transport part of an IP address ("/tcp/4001", "/udp/4001/quic-v1")
// when it is one we dial (port 0 is not), else nothing.
std::optional<Multiaddr> dialable_transport(const Multiaddr& addr);

// Our listen addresses, then what each connected peer observes us at: a
// QUIC address as observed (our QUIC dials leave from the listening socket),
// and the observed IP with the listening port of each listener of that
// family and transport; without /p2p/, relayed and undialable addresses left
// out, no repeats.
std::vector<Multiaddr> own_address_candidates(const Swarm& swarm, const Identify* identify);

}  // namespace p2p
