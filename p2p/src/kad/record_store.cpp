#include "kad/record_store.hpp"
#include "p2p/error.hpp"

#include <algorithm>

namespace p2p::kad {

base::Status RecordStore::put(const Record& record, Clock::time_point now) {
  auto it = records_.find(record.key);
  if (it == records_.end() && records_.size() >= limits_.max_records) {
    expire(now);
    if (records_.size() >= limits_.max_records)
      return std::unexpected(base::Error("the record store is full").with_kind(Errc::store_full));
  }
  records_[record.key] = StoredRecord{record.value, now + limits_.record_ttl};
  return {};
}

std::optional<Record> RecordStore::get(base::ByteView key, Clock::time_point now) const {
  auto it = records_.find(base::Bytes(key.begin(), key.end()));
  if (it == records_.end() || it->second.expires <= now) return std::nullopt;
  return Record{it->first, it->second.value};
}

base::Status RecordStore::add_provider(const base::Bytes& key, const PeerInfo& provider, Clock::time_point now) {
  auto it = providers_.find(key);
  if (it == providers_.end()) {
    if (providers_.size() >= limits_.max_provider_keys) {
      expire(now);
      if (providers_.size() >= limits_.max_provider_keys)
        return std::unexpected(base::Error("the provider store is full").with_kind(Errc::store_full));
    }
    it = providers_.emplace(key, std::vector<Provider>{}).first;
  }
  auto& list = it->second;
  auto known = std::find_if(list.begin(), list.end(), [&](const Provider& p) { return p.info.id == provider.id; });
  if (known != list.end()) {
    *known = Provider{provider, now + limits_.provider_ttl};
    return {};
  }
  std::erase_if(list, [&](const Provider& p) { return p.expires <= now; });
  if (list.size() >= limits_.max_providers_per_key)
    return std::unexpected(base::Error("this key has as many providers as are kept").with_kind(Errc::store_full));
  list.push_back(Provider{provider, now + limits_.provider_ttl});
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
  std::erase_if(records_, [&](const auto& e) { return e.second.expires <= now; });
  for (auto it = providers_.begin(); it != providers_.end();) {
    std::erase_if(it->second, [&](const Provider& p) { return p.expires <= now; });
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

}  // namespace p2p::kad
