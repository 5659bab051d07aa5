// MessageCache: the recent messages we can hand out in answer to IWANT, in
// `history_length` heartbeat windows; the newest `history_gossip` windows are
// advertised in IHAVE.
//
// Bounded in bytes as well as in windows: a peer may relay valid messages of
// up to a frame's size as fast as its rate allows, and a cache that keeps
// every one of them for the whole history holds hundreds of MiB. Each
// message is charged to the neighbour it came from (its source); when a new
// message does not fit in `max_bytes`, the oldest message of the source
// holding the most is dropped, so a peer sending large messages at a high
// rate evicts its own before anybody else's, and the little a quiet peer
// holds stays servable for as long as the windows keep it. An evicted
// message can no longer be served by IWANT, and is no longer advertised;
// nothing else depends on the cache (duplicates are the seen cache's job).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gossipsub/rpc.hpp"

namespace p2p::gossipsub {

class MessageCache {
 public:
  // `max_bytes` of 0 leaves the cache bounded by its windows only.
  MessageCache(size_t history_length, size_t history_gossip, size_t max_bytes = 0);

  // Caches `msg`, charged to `source`. Returns false when the id was cached
  // already, or when the message alone is larger than the whole budget.
  bool put(const std::string& id, const pb::Message& msg, const std::string& source = {});
  const pb::Message* get(const std::string& id) const;
  // The message for an IWANT from `peer`, with how often that peer has now
  // asked for it (1 on the first request).
  std::pair<const pb::Message*, size_t> get_for_peer(const std::string& id, const std::string& peer);
  // Ids in the gossip windows for `topic`, newest window first, leaving out
  // the `skip` newest windows.
  std::vector<std::string> gossip_ids(const std::string& topic, size_t skip = 0) const;
  // Opens a new window and forgets the oldest.
  void shift();
  size_t size() const { return entries_.size(); }
  // What the cached messages are charged, in all and for one source.
  size_t bytes() const { return bytes_; }
  size_t bytes_of(const std::string& source) const;
  uint64_t evicted() const { return evicted_; }

  // What one cached message is charged: its encoded size and what keeping it
  // costs beside (its id, twice, and the bookkeeping around it).
  static size_t charge(const std::string& id, const pb::Message& msg);

 private:
  struct Entry {
    pb::Message msg;
    std::string source;
    size_t charged = 0;
    uint64_t serial = 0;  // tells this entry from an earlier one of the same id
    std::unordered_map<std::string, size_t> iwant_counts;
  };
  struct Slot {
    std::string id;
    uint64_t serial = 0;
  };
  struct Source {
    size_t bytes = 0;
    std::deque<Slot> order;  // oldest first; slots of entries gone are skipped
  };
  bool live(const Slot& s) const;
  void erase(const std::string& id);
  bool evict_oldest_of(Source& src);  // false when it holds nothing

  size_t history_gossip_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  uint64_t serial_ = 0;
  uint64_t evicted_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, Source> sources_;
  struct WindowEntry {
    Slot slot;
    std::string topic;
  };
  std::deque<std::vector<WindowEntry>> windows_;  // front: newest
};

}  // namespace p2p::gossipsub
