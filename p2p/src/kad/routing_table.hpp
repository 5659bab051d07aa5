// The k-buckets: peers by their distance from us, at most k per bucket.
//
// A peer's bucket is given by the highest bit in which its key differs from
// ours. A full bucket takes a newcomer only when the newcomer is connected,
// and then in place of the entry we are not connected to that was seen least
// recently; peers we only heard of never push out anyone. Each entry keeps
// at most `max_addresses` addresses (the oldest goes).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kad/key.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"

namespace p2p::kad {

class RoutingTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    PeerId peer;
    Key key;
    std::vector<Multiaddr> addrs;  // oldest first
    bool connected = false;
    Clock::time_point last_seen;
  };

  enum class Outcome {
    Added,      // a new entry
    Updated,    // a known entry got a new address
    Unchanged,  // known, and so was the address
    Full,       // its bucket has no room for it
    Self,       // our own id
  };

  RoutingTable(const PeerId& local, size_t k, size_t max_addresses);

  // Inserts or refreshes `peer`; `addr` is added when given. A connected
  // newcomer may take the place of an unconnected entry of a full bucket.
  Outcome add(const PeerId& peer, const std::optional<Multiaddr>& addr, bool connected, Clock::time_point now);
  void set_connected(const PeerId& peer, bool connected, Clock::time_point now);
  bool remove(const PeerId& peer);

  const Entry* find(const PeerId& peer) const;
  // Up to `count` entries closest to `target`, closest first, without `exclude`.
  std::vector<const Entry*> closest(const Key& target, size_t count,
                                    const std::optional<PeerId>& exclude = std::nullopt) const;
  size_t size() const { return index_.size(); }
  const Key& local_key() const { return local_key_; }
  // The buckets that hold at least one entry, by index.
  std::vector<int> non_empty_buckets() const;
  // Bytes held by the entries and their addresses, and by the index.
  size_t memory() const;

 private:
  Key local_key_;
  size_t k_;
  size_t max_addresses_;
  std::array<std::vector<Entry>, 256> buckets_;
  std::unordered_map<PeerId, int> index_;  // peer -> bucket
};

}  // namespace p2p::kad
