/*
 * Keeps a bounded set of addresses for a bounded number of peers. The map holds each peer's
 * addresses, oldest first, with an iterator to its place in a recency list, so the two must change
 * together. Adding refreshes a peer's place; lookups and removals of single addresses leave the
 * other peers' order alone.
 */
#include "p2p/address_book.hpp"

#include <algorithm>

namespace p2p {

bool AddressBook::add(const PeerId& peer, const Multiaddr& addr_in) {
  Multiaddr addr = addr_in.peer_id() ? addr_in.without_peer_id() : addr_in;
  if (addr.empty()) return false;
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (max_peers_ == 0) return false;
    if (peers_.size() >= max_peers_) {
      // The map entry goes first, since its key is read from the list's last node.
      peers_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.push_front(peer);
    it = peers_.emplace(peer, Entry{{}, lru_.begin()}).first;
  } else {
    // Splicing moves the node without invalidating the iterator stored in the entry.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  }
  auto& addrs = it->second.addrs;
  if (auto pos = std::find(addrs.begin(), addrs.end(), addr); pos != addrs.end()) {
    // Known: move it to the newest place.
    std::rotate(pos, pos + 1, addrs.end());
    return false;
  }
  if (addrs.size() >= kMaxAddressesPerPeer) addrs.erase(addrs.begin());
  addrs.push_back(std::move(addr));
  return true;
}

bool AddressBook::remove(const PeerId& peer, const Multiaddr& addr_in) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  Multiaddr addr = addr_in.peer_id() ? addr_in.without_peer_id() : addr_in;
  auto& addrs = it->second.addrs;
  auto pos = std::find(addrs.begin(), addrs.end(), addr);
  if (pos == addrs.end()) return false;
  addrs.erase(pos);
  // A peer left with no addresses must not keep a place.
  if (addrs.empty()) remove_peer(peer);
  return true;
}

void AddressBook::remove_peer(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  lru_.erase(it->second.lru);
  peers_.erase(it);
}

std::vector<Multiaddr> AddressBook::addresses(const PeerId& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return {};
  // Reversed, so the newest address comes first.
  return {it->second.addrs.rbegin(), it->second.addrs.rend()};
}

}  // namespace p2p
