/*
 * Keeps the known peers in 256 buckets chosen by key distance from the local key, with index_
 * mapping each peer to its bucket so that a lookup by peer scans one bucket. add and remove change
 * a bucket and index_ together, and the other methods rely on the two agreeing. The connected flag
 * decides who can be replaced when a bucket is full. find and closest return pointers into the
 * bucket vectors, so a later add or remove may leave them dangling.
 */
#include "kad/routing_table.hpp"

#include <algorithm>

namespace p2p::kad {

RoutingTable::RoutingTable(const PeerId& local, size_t k, size_t max_addresses)
    : local_key_(key_of(local.to_bytes())), k_(k), max_addresses_(max_addresses) {}

RoutingTable::Outcome RoutingTable::add(const PeerId& peer, const std::optional<Multiaddr>& addr, bool connected,
                                        Clock::time_point now) {
  auto key = key_of(peer.to_bytes());
  int b = bucket_index(local_key_, key);
  if (b < 0) return Outcome::Self;
  auto& bucket = buckets_[static_cast<size_t>(b)];
  Multiaddr clean;
  if (addr) clean = addr->without_peer_id();

  // The iterator below is used unchecked: a peer in index_ has to have an entry in this bucket.
  if (index_.contains(peer)) {
    auto it = std::find_if(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.peer == peer; });
    it->last_seen = now;
    // Hearsay about a connected peer does not clear its flag; that takes set_connected.
    it->connected = it->connected || connected;
    if (clean.empty() || std::find(it->addrs.begin(), it->addrs.end(), clean) != it->addrs.end())
      return Outcome::Unchanged;
    // With a limit of 3 and A, B, C held, adding D drops A and leaves B, C, D.
    if (it->addrs.size() >= max_addresses_) it->addrs.erase(it->addrs.begin());
    it->addrs.push_back(std::move(clean));
    return Outcome::Updated;
  }

  if (bucket.size() >= k_) {
    if (!connected) return Outcome::Full;
    // Ends up at the unconnected entry with the smallest last_seen; on a tie the earlier one
    // stays. It remains end() when all are connected.
    auto victim = bucket.end();
    for (auto it = bucket.begin(); it != bucket.end(); ++it)
      if (!it->connected && (victim == bucket.end() || it->last_seen < victim->last_seen)) victim = it;
    if (victim == bucket.end()) return Outcome::Full;
    // Has to come before the bucket erase, which destroys the entry that victim->peer is read
    // from.
    index_.erase(victim->peer);
    bucket.erase(victim);
  }
  Entry e{peer, key, {}, connected, now};
  if (!clean.empty()) e.addrs.push_back(std::move(clean));
  bucket.push_back(std::move(e));
  index_.emplace(peer, b);
  return Outcome::Added;
}

void RoutingTable::set_connected(const PeerId& peer, bool connected, Clock::time_point now) {
  auto it = index_.find(peer);
  if (it == index_.end()) return;
  for (auto& e : buckets_[static_cast<size_t>(it->second)])
    if (e.peer == peer) {
      e.connected = connected;
      // Set on disconnection too, so a peer that has just left ranks as recently seen when add
      // looks for an entry to replace.
      e.last_seen = now;
    }
}

bool RoutingTable::remove(const PeerId& peer) {
  auto it = index_.find(peer);
  if (it == index_.end()) return false;
  std::erase_if(buckets_[static_cast<size_t>(it->second)], [&](const Entry& e) { return e.peer == peer; });
  index_.erase(it);
  return true;
}

const RoutingTable::Entry* RoutingTable::find(const PeerId& peer) const {
  auto it = index_.find(peer);
  if (it == index_.end()) return nullptr;
  for (const auto& e : buckets_[static_cast<size_t>(it->second)])
    if (e.peer == peer) return &e;
  return nullptr;
}

std::vector<const RoutingTable::Entry*> RoutingTable::closest(const Key& target, size_t count,
                                                              const std::optional<PeerId>& exclude) const {
  // Buckets are ordered by distance from the local key, not from `target`, so all entries are
  // measured.
  std::vector<std::pair<Distance, const Entry*>> all;
  all.reserve(index_.size());
  for (const auto& bucket : buckets_)
    for (const auto& e : bucket)
      if (!exclude || e.peer != *exclude) all.emplace_back(distance(e.key, target), &e);
  size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Entry*> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(all[i].second);
  return out;
}

std::vector<int> RoutingTable::non_empty_buckets() const {
  std::vector<int> out;
  for (size_t i = 0; i < buckets_.size(); ++i)
    if (!buckets_[i].empty()) out.push_back(static_cast<int>(i));
  return out;
}

size_t RoutingTable::memory() const {
  size_t bytes = sizeof(*this);
  for (const auto& bucket : buckets_) {
    bytes += bucket.capacity() * sizeof(Entry);
    for (const auto& e : bucket) {
      bytes += e.peer.to_bytes().capacity();
      bytes += e.addrs.capacity() * sizeof(Multiaddr);
      for (const auto& a : e.addrs) bytes += a.to_bytes().capacity();
    }
  }
  // Each index node: the key, the value, the hash link and the bucket slot.
  bytes += index_.size() * (sizeof(PeerId) + sizeof(int) + 2 * sizeof(void*)) + index_.bucket_count() * sizeof(void*);
  for (const auto& [peer, b] : index_) bytes += peer.to_bytes().capacity();
  return bytes;
}

}  // namespace p2p::kad
