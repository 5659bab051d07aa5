// AddressBook: the addresses we know for other peers, for dials by peer id.
//
// Fed by identify (a peer's announced listen addresses), by the address of
// every connection we dialled successfully, and later by Kademlia and mDNS.
// Bounded: at most `max_peers` peers (the one heard of least recently goes)
// and `kMaxAddressesPerPeer` addresses each (the oldest goes), so a peer that
// announces thousands of addresses cannot grow it.
//
//   book.add(peer, addr);
//   for (const auto& a : book.addresses(peer)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"

namespace p2p {

class AddressBook {
 public:
  static constexpr size_t kMaxAddressesPerPeer = 16;

  explicit AddressBook(size_t max_peers = 4096) : max_peers_(max_peers) {}

  // Adds `addr` (without any trailing /p2p) for `peer`; true when it was new.
  bool add(const PeerId& peer, const Multiaddr& addr);
  bool remove(const PeerId& peer, const Multiaddr& addr);
  void remove_peer(const PeerId& peer);
  // Newest first.
  std::vector<Multiaddr> addresses(const PeerId& peer) const;
  size_t num_peers() const { return peers_.size(); }

 private:
  struct Entry {
    std::vector<Multiaddr> addrs;  // oldest first
    std::list<PeerId>::iterator lru;
  };
  size_t max_peers_;
  std::unordered_map<PeerId, Entry> peers_;
  std::list<PeerId> lru_;  // most recently touched first
};

}  // namespace p2p
