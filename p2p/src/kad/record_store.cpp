#include "kad/record_store.hpp"
#include "p2p/error.hpp"

#include <algorithm>

namespace p2p::kad {

namespace {

base::Error full(std::string message) { return base::Error(std::move(message)).with_kind(Errc::store_full); }

}  // namespace

void RecordStore::charge(std::unordered_map<PeerId, size_t>& counts, const std::optional<PeerId>& peer, int delta) {
  if (!peer) return;
  if (delta > 0) {
    ++counts[*peer];
    return;
  }
  auto it = counts.find(*peer);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

size_t RecordStore::held(const std::unordered_map<PeerId, size_t>& counts, const PeerId& peer) const {
  auto it = counts.find(peer);
  return it == counts.end() ? 0 : it->second;
}

base::Status RecordStore::put(const Record& record, const std::optional<PeerId>& from, Clock::time_point now) {
  auto it = records_.find(record.key);
  // A record already counted against `from` takes nothing more of its share.
  bool new_to_from = it == records_.end() || it->second.from != from;
  if (from && new_to_from && held(records_by_peer_, *from) >= limits_.max_records_per_peer) {
    expire(now);
    if (held(records_by_peer_, *from) >= limits_.max_records_per_peer)
      return base::fail(full("this peer holds as many records here as one peer may"));
    it = records_.find(record.key);
  }
  if (it == records_.end() && records_.size() >= limits_.max_records) {
    expire(now);
    if (records_.size() >= limits_.max_records) return base::fail(full("the record store is full"));
  }
  it = records_.find(record.key);
  if (it != records_.end()) {
    charge(records_by_peer_, it->second.from, -1);
    it->second = StoredRecord{record.value, now + limits_.record_ttl, from};
  } else {
    records_.emplace(record.key, StoredRecord{record.value, now + limits_.record_ttl, from});
  }
  charge(records_by_peer_, from, +1);
  return {};
}

std::optional<Record> RecordStore::get(base::ByteView key, Clock::time_point now) const {
  auto it = records_.find(base::Bytes(key.begin(), key.end()));
  if (it == records_.end() || it->second.expires <= now) return std::nullopt;
  return Record{it->first, it->second.value};
}

base::Status RecordStore::add_provider(const base::Bytes& key, const PeerInfo& provider, bool ours,
                                       Clock::time_point now) {
  auto counted = [&](const std::vector<Provider>& list) {
    return std::any_of(list.begin(), list.end(), [&](const Provider& p) { return p.info.id == provider.id; });
  };
  auto it = providers_.find(key);
  if (!ours && (it == providers_.end() || !counted(it->second)) &&
      held(provider_keys_by_peer_, provider.id) >= limits_.max_provider_keys_per_peer) {
    expire(now);
    if (held(provider_keys_by_peer_, provider.id) >= limits_.max_provider_keys_per_peer)
      return base::fail(full("this peer provides as many keys here as one peer may"));
    it = providers_.find(key);
  }
  if (it == providers_.end()) {
    if (providers_.size() >= limits_.max_provider_keys) {
      expire(now);
      if (providers_.size() >= limits_.max_provider_keys) return base::fail(full("the provider store is full"));
    }
    it = providers_.emplace(key, std::vector<Provider>{}).first;
  }
  auto& list = it->second;
  auto known = std::find_if(list.begin(), list.end(), [&](const Provider& p) { return p.info.id == provider.id; });
  if (known != list.end()) {
    known->info = provider;
    known->expires = now + limits_.provider_ttl;
    return {};
  }
  auto gone = std::remove_if(list.begin(), list.end(), [&](const Provider& p) { return p.expires <= now; });
  for (auto p = gone; p != list.end(); ++p)
    if (!p->ours) charge(provider_keys_by_peer_, p->info.id, -1);
  list.erase(gone, list.end());
  if (list.size() >= limits_.max_providers_per_key) {
    if (list.empty()) providers_.erase(it);
    return base::fail(full("this key has as many providers as are kept"));
  }
  list.push_back(Provider{provider, now + limits_.provider_ttl, ours});
  if (!ours) charge(provider_keys_by_peer_, provider.id, +1);
  return {};
}

std::vector<PeerInfo> RecordStore::providers(base::ByteView key, Clock::time_point now) const {
  std::vector<PeerInfo> out;
  auto it = providers_.find(base::Bytes(key.begin(), key.end()));
  if (it == providers_.end()) return out;
  for (const auto& p : it->second)
    if (p.expires > now) out.push_back(p.info);
  return out;
}

void RecordStore::expire(Clock::time_point now) {
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.expires > now) {
      ++it;
      continue;
    }
    charge(records_by_peer_, it->second.from, -1);
    it = records_.erase(it);
  }
  for (auto it = providers_.begin(); it != providers_.end();) {
    std::erase_if(it->second, [&](const Provider& p) {
      if (p.expires > now) return false;
      if (!p.ours) charge(provider_keys_by_peer_, p.info.id, -1);
      return true;
    });
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

}  // namespace p2p::kad
