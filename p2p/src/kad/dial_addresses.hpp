// Which addresses a query dials for a peer it learned of.
//
// A peer named in someone's FIND_NODE answer comes with whatever addresses
// the answering peer chose to give, up to 16 each and 20 peers an answer.
// Dialled as given, they let any peer aim our connections at hosts of its
// choosing, our own loopback and private network included. So a query
// dials only a few of them and only sane ones:
//   - never an address nobody can be reached at: the unspecified address
//     (which the kernel takes as this host), multicast or broadcast, port 0,
//     a transport we do not speak, or one ending in another peer's id;
//   - from a peer we reached on a public address, only public addresses:
//     no loopback, private, link-local or reserved IP, and no host name
//     that stands for this host ("localhost", an IP literal). A peer on
//     loopback or on our private network is one of a local mesh, and its
//     word on local addresses is how such meshes (and our tests) work;
//   - at most `per_transport` addresses of each transport (TCP, QUIC,
//     WebSocket, relayed), the first ones given, and `per_peer` in all.
#pragma once

#include <cstddef>
#include <vector>

#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"

namespace p2p::kad {

struct DialAddressLimits {
  size_t per_transport = 2;
  size_t per_peer = 4;
};

// True when the peer we reached at `remote` (the connection's remote
// address) may name loopback and private addresses: it is itself on one.
// A relayed connection does not say where the peer is, so it may not.
bool may_name_local_addresses(const Multiaddr& remote);

// True when `addr`, learned for `peer`, passes the first two rules above.
bool usable_address(const Multiaddr& addr, const PeerId& peer, bool local_allowed);

// Adds `addr`, learned for `peer`, to the addresses `chosen` for it when it
// passes the rules above; the trailing /p2p is dropped. False when it was
// left out (or was there already).
bool choose_dial_address(std::vector<Multiaddr>& chosen, const Multiaddr& addr, const PeerId& peer,
                         bool local_allowed, const DialAddressLimits& limits);

}  // namespace p2p::kad
