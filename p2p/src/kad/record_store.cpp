/*
 * Keeps records and provider entries for a limited time and bounds how much one peer or host may
 * take up. Tallies per peer and per host sit beside the two maps, so code that inserts, replaces
 * or drops an entry has to pair hold and release. Writes check the share first, sweep expired
 * entries only when a limit is reached, then check again. Reads leave expired entries in place but
 * do not return them. Entries without an origin are not tallied and skip the share checks, though
 * the overall limits still bind them.
 */
#include "kad/record_store.hpp"

#include <algorithm>

#include "p2p/address_scope.hpp"
#include "p2p/error.hpp"

namespace p2p::kad {

namespace {

base::Error full(std::string message) { return base::Error(std::move(message)).with_kind(Errc::store_full); }

}  // namespace

// Walks only the components before the first p2p_circuit, so a relayed peer is accounted to its
// relay. The first IP found there is reduced by host_prefix and returned alone, without port or
// transport; with no IP, that whole leading part stands for the host.
Multiaddr host_of(const Multiaddr& remote) {
  auto cs = remote.components();
  auto circuit =
      std::find_if(cs.begin(), cs.end(), [](const Component& c) { return c.protocol() == Protocol::p2p_circuit; });
  Multiaddr host;
  for (auto it = cs.begin(); it != circuit; ++it)
    if (auto ip = it->ip_address()) {
      host.push(Component::ip(host_prefix(*ip)));
      return host;
    }
  for (auto it = cs.begin(); it != circuit; ++it) host.push(*it);
  return host;
}

void RecordStore::hold(const StoredRecord& r) {
  if (!r.from) return;
  records_by_peer_.add(r.from->peer);
  records_by_host_.add(r.from->host);
}

void RecordStore::release(const StoredRecord& r) {
  if (!r.from) return;
  records_by_peer_.remove(r.from->peer);
  records_by_host_.remove(r.from->host);
}

void RecordStore::hold(const Provider& p) {
  if (!p.host) return;
  provider_keys_by_peer_.add(p.info.id);
  providers_by_host_.add(*p.host);
}

void RecordStore::release(const Provider& p) {
  if (!p.host) return;
  provider_keys_by_peer_.remove(p.info.id);
  providers_by_host_.remove(*p.host);
}

std::optional<base::Error> RecordStore::record_share_used(const base::Bytes& key, const Origin& from) const {
  // A record already counted against the same peer (host) takes nothing
  // more of its share.
  auto it = records_.find(key);
  // Null means no record under this key; a pointer to an empty optional means one stored without
  // an origin. Both count as new to the peer and the host.
  const std::optional<Origin>* before = it == records_.end() ? nullptr : &it->second.from;
  const bool new_to_peer = !before || !*before || (*before)->peer != from.peer;
  const bool new_to_host = !before || !*before || (*before)->host != from.host;
  if (new_to_peer && records_by_peer_.of(from.peer) >= limits_.max_records_per_peer)
    return full("this peer holds as many records here as one peer may");
  if (new_to_host && records_by_host_.of(from.host) >= limits_.max_records_per_host)
    return full("the peers of this host hold as many records here as one host may");
  return std::nullopt;
}

base::Status RecordStore::put(const Record& record, const std::optional<Origin>& from, Clock::time_point now) {
  if (from && record_share_used(record.key, *from)) {
    expire(now);
    if (auto refused = record_share_used(record.key, *from)) return base::fail(std::move(*refused));
  }
  auto it = records_.find(record.key);
  if (it == records_.end() && records_.size() >= limits_.max_records) {
    expire(now);
    if (records_.size() >= limits_.max_records) return base::fail(full("the record store is full"));
  }
  it = records_.find(record.key);
  StoredRecord stored{record.value, now + limits_.record_ttl, from};
  if (it != records_.end()) {
    // Releases before assigning, since the old origin is lost with the overwrite. A record that
    // passes from one peer to another thus moves its share too.
    release(it->second);
    it->second = std::move(stored);
    hold(it->second);
  } else {
    hold(records_.emplace(record.key, std::move(stored)).first->second);
  }
  return {};
}

std::optional<Record> RecordStore::get(base::ByteView key, Clock::time_point now) const {
  auto it = records_.find(base::Bytes(key.begin(), key.end()));
  // With expires equal to now the record is already gone.
  if (it == records_.end() || it->second.expires <= now) return std::nullopt;
  return Record{it->first, it->second.value};
}

std::optional<base::Error> RecordStore::provider_share_used(const base::Bytes& key, const PeerId& provider,
                                                            const Multiaddr& host) const {
  auto it = providers_.find(key);
  const Provider* known = nullptr;
  size_t of_host = 0;  // entries of this key from `host`
  if (it != providers_.end())
    for (const auto& p : it->second) {
      if (p.info.id == provider) known = &p;
      if (p.host == host) ++of_host;
    }
  // A refresh from where the entry came from takes nothing more.
  if (!known && provider_keys_by_peer_.of(provider) >= limits_.max_provider_keys_per_peer)
    return full("this peer provides as many keys here as one peer may");
  // A known provider arriving from another host goes on to the host checks, as its entry will move
  // there. With a per-key host limit of 2 and two other providers from that host, of_host is 2 and
  // the move is refused.
  if (known && known->host == host) return std::nullopt;
  if (providers_by_host_.of(host) >= limits_.max_providers_per_host)
    return full("the peers of this host provide as many keys here as one host may");
  if (of_host >= limits_.max_providers_per_key_per_host)
    return full("the peers of this host are as many of this key's providers as one host may be");
  return std::nullopt;
}

base::Status RecordStore::add_provider(const base::Bytes& key, const PeerInfo& provider,
                                       const std::optional<Multiaddr>& host, Clock::time_point now) {
  if (host && provider_share_used(key, provider.id, *host)) {
    expire(now);
    if (auto refused = provider_share_used(key, provider.id, *host)) return base::fail(std::move(*refused));
  }
  auto it = providers_.find(key);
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
    // A refresh replaces the entry in place and skips the per-key limit, as the list does not
    // grow.
    release(*known);
    *known = Provider{provider, now + limits_.provider_ttl, host};
    hold(*known);
    return {};
  }
  // Pruning this key alone makes room without a full sweep. The release sits inside the predicate,
  // which erase_if calls once per element, so each dropped entry leaves the tallies once.
  std::erase_if(list, [&](const Provider& p) {
    if (p.expires > now) return false;
    release(p);
    return true;
  });
  if (list.size() >= limits_.max_providers_per_key) {
    // The list is empty here only if the limit is zero; the key goes too, as an empty list would
    // still count towards max_provider_keys.
    if (list.empty()) providers_.erase(it);
    return base::fail(full("this key has as many providers as are kept"));
  }
  list.push_back(Provider{provider, now + limits_.provider_ttl, host});
  hold(list.back());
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
    release(it->second);
    it = records_.erase(it);
  }
  for (auto it = providers_.begin(); it != providers_.end();) {
    std::erase_if(it->second, [&](const Provider& p) {
      if (p.expires > now) return false;
      release(p);
      return true;
    });
    // A key whose last provider went is dropped, which frees a slot under max_provider_keys for
    // add_provider.
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

}  // namespace p2p::kad
