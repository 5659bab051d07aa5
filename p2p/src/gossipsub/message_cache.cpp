#include "gossipsub/message_cache.hpp"

#include <algorithm>

namespace p2p::gossipsub {

namespace {

// A cached message's share of the maps, deques and string headers that hold
// it, beyond its bytes: a rough figure, so that a flood of tiny messages is
// charged for what it really takes too.
constexpr size_t kEntryOverhead = 256;

}  // namespace

MessageCache::MessageCache(size_t history_length, size_t history_gossip, size_t max_bytes)
    : history_gossip_(std::min(history_gossip, history_length)), max_bytes_(max_bytes) {
  windows_.resize(std::max<size_t>(history_length, 1));
}

size_t MessageCache::charge(const std::string& id, const pb::Message& msg) {
  return msg.ByteSizeLong() + msg.topic().size() + 2 * id.size() + kEntryOverhead;
}

bool MessageCache::put(const std::string& id, const pb::Message& msg, const std::string& source) {
  if (entries_.contains(id)) return false;
  size_t cost = charge(id, msg);
  if (max_bytes_ > 0) {
    if (cost > max_bytes_) {
      ++evicted_;
      return false;
    }
    // Room is made at the expense of the source that would hold the most,
    // counting the newcomer with its source (which pays on a tie): a heavy
    // sender pushes out its own oldest first.
    while (bytes_ + cost > max_bytes_) {
      Source* heaviest = nullptr;
      size_t most = 0;
      for (auto& [name, src] : sources_) {
        size_t would = src.bytes + (name == source ? cost : 0);
        if (!heaviest || would > most || (would == most && name == source)) {
          heaviest = &src;
          most = would;
        }
      }
      if (!heaviest || !evict_oldest_of(*heaviest)) break;
    }
  }
  Entry& e = entries_[id];
  e.msg = msg;
  e.source = source;
  e.charged = cost;
  e.serial = ++serial_;
  bytes_ += cost;
  Source& src = sources_[source];
  src.bytes += cost;
  src.order.push_back(Slot{id, e.serial});
  windows_.front().push_back(WindowEntry{Slot{id, e.serial}, msg.topic()});
  return true;
}

bool MessageCache::live(const Slot& s) const {
  auto it = entries_.find(s.id);
  return it != entries_.end() && it->second.serial == s.serial;
}

void MessageCache::erase(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  bytes_ -= it->second.charged;
  auto src = sources_.find(it->second.source);
  std::string source = std::move(it->second.source);
  if (src != sources_.end()) src->second.bytes -= it->second.charged;
  entries_.erase(it);
  if (src == sources_.end()) return;
  // The windows forget in age order, so what goes is mostly the front of
  // its source's order: keep that order to the entries still held.
  auto& order = src->second.order;
  while (!order.empty() && !live(order.front())) order.pop_front();
  if (order.empty()) sources_.erase(src);
}

bool MessageCache::evict_oldest_of(Source& src) {
  while (!src.order.empty() && !live(src.order.front())) src.order.pop_front();
  if (src.order.empty()) return false;
  ++evicted_;
  // erase() may drop `src` itself once its last entry is gone.
  std::string id = src.order.front().id;
  erase(id);
  return true;
}

size_t MessageCache::bytes_of(const std::string& source) const {
  auto it = sources_.find(source);
  return it == sources_.end() ? 0 : it->second.bytes;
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

std::vector<std::string> MessageCache::gossip_ids(const std::string& topic, size_t skip) const {
  std::vector<std::string> out;
  for (size_t w = skip; w < history_gossip_ && w < windows_.size(); ++w) {
    for (const auto& [slot, t] : windows_[w]) {
      // Evicted ones cannot be served: advertising them would only break
      // the promise an IHAVE makes.
      if (t == topic && live(slot)) out.push_back(slot.id);
    }
  }
  return out;
}

void MessageCache::shift() {
  for (const auto& [slot, topic] : windows_.back()) {
    if (live(slot)) erase(slot.id);
  }
  windows_.pop_back();
  windows_.emplace_front();
}

}  // namespace p2p::gossipsub
