#include "gossipsub/message_cache.hpp"

#include <algorithm>

namespace p2p::gossipsub {

MessageCache::MessageCache(size_t history_length, size_t history_gossip)
    : history_gossip_(std::min(history_gossip, history_length)) {
  windows_.resize(std::max<size_t>(history_length, 1));
}

bool MessageCache::put(const std::string& id, const pb::Message& msg) {
  auto [it, fresh] = entries_.try_emplace(id);
  if (!fresh) return false;
  it->second.msg = msg;
  windows_.front().emplace_back(id, msg.topic());
  return true;
}

const pb::Message* MessageCache::get(const std::string& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second.msg;
}

std::pair<const pb::Message*, size_t> MessageCache::get_for_peer(const std::string& id, const std::string& peer) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {nullptr, 0};
  size_t& n = it->second.iwant_counts[peer];
  ++n;
  return {&it->second.msg, n};
}

std::vector<std::string> MessageCache::gossip_ids(const std::string& topic) const {
  std::vector<std::string> out;
  for (size_t w = 0; w < history_gossip_ && w < windows_.size(); ++w) {
    for (const auto& [id, t] : windows_[w]) {
      if (t == topic) out.push_back(id);
    }
  }
  return out;
}

void MessageCache::shift() {
  for (const auto& [id, topic] : windows_.back()) entries_.erase(id);
  windows_.pop_back();
  windows_.emplace_front();
}

}  // namespace p2p::gossipsub
