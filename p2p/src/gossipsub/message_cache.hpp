// MessageCache: the recent messages we can hand out in answer to IWANT, in
// `history_length` heartbeat windows; the newest `history_gossip` windows are
// advertised in IHAVE.
#pragma once

#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gossipsub/rpc.hpp"

namespace p2p::gossipsub {

class MessageCache {
 public:
  MessageCache(size_t history_length, size_t history_gossip);

  // Returns false when the id was cached already.
  bool put(const std::string& id, const pb::Message& msg);
  const pb::Message* get(const std::string& id) const;
  // The message for an IWANT from `peer`, with how often that peer has now
  // asked for it (1 on the first request).
  std::pair<const pb::Message*, size_t> get_for_peer(const std::string& id, const std::string& peer);
  // Ids in the gossip windows for `topic`, newest window first.
  std::vector<std::string> gossip_ids(const std::string& topic) const;
  // Opens a new window and forgets the oldest.
  void shift();
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    pb::Message msg;
    std::unordered_map<std::string, size_t> iwant_counts;
  };
  size_t history_gossip_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::vector<std::pair<std::string, std::string>>> windows_;  // front: newest; (id, topic)
};

}  // namespace p2p::gossipsub
