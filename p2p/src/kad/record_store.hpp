// The records and provider records this node holds for the DHT, in memory.
//
// Bounded as StoreLimits says: at most `max_records` records,
// `max_provider_keys` keys with providers, `max_providers_per_key` providers
// each. Expired entries go first when room is needed; past that a new key is
// refused (an existing one may still be replaced), so a peer storing junk
// cannot push out what others stored before it.
//
// And each peer and each host gets a share: a record counts against the
// peer that put it and the host it came from, a provider entry against the
// provider and its host, so that neither one peer nor one host with many
// peer ids can take every slot and have everyone else's puts refused until
// its entries expire. What we store ourselves (no origin) is held only to
// the totals. Times come from the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "p2p/kademlia.hpp"
#include "p2p/multiaddr.hpp"

namespace p2p::kad {

// The host whose share a connection's puts count against, from the
// connection's remote address: its IP address as p2p::host_prefix gives it
// (an IPv4 address, an IPv6 /64), as "/ip4/A" or "/ip6/P::".
//
// A relayed connection's address is the relay's, then /p2p-circuit: the
// peer behind it talks to us only through the relay, and its own address is
// nothing we can check, so it is the relay's host that is charged. Every
// peer reaching us through one relay then shares one host's share, as the
// peers behind one NAT do: a flooder gains nothing by a relay that it would
// not have from its own address, and the relay bounds its circuits and
// their data besides. An honest peer that shares a relay with a flooder gets
// its own share once hole punching gives it a direct connection. A relay
// named by a host name (one we dialled that way) is charged by the name.
Multiaddr host_of(const Multiaddr& remote);

// Who stored an entry: the peer, and the host it came from (host_of).
struct Origin {
  PeerId peer;
  Multiaddr host;
  bool operator==(const Origin&) const = default;
};

class RecordStore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RecordStore(StoreLimits limits) : limits_(limits) {}

  // Stores `record` as put by `from` (empty: by us). Fails with kind
  // "store_full" when a new key finds no room, or when the peer or the host
  // of `from` already holds its share; the record then stays as it was.
  base::Status put(const Record& record, const std::optional<Origin>& from, Clock::time_point now);
  std::optional<Record> get(base::ByteView key, Clock::time_point now) const;
  size_t num_records() const { return records_.size(); }

  // Adds or refreshes `provider` for `key`, announced from `host` (empty:
  // the provider is this node). Fails with kind "store_full".
  base::Status add_provider(const base::Bytes& key, const PeerInfo& provider, const std::optional<Multiaddr>& host,
                            Clock::time_point now);
  std::vector<PeerInfo> providers(base::ByteView key, Clock::time_point now) const;
  size_t num_provider_keys() const { return providers_.size(); }

  // Drops what has expired.
  void expire(Clock::time_point now);

 private:
  // Live entries per peer or per host.
  template <class Key>
  class Tally {
   public:
    void add(const Key& k) { ++counts_[k]; }
    void remove(const Key& k) {
      auto it = counts_.find(k);
      if (it != counts_.end() && --it->second == 0) counts_.erase(it);
    }
    size_t of(const Key& k) const {
      auto it = counts_.find(k);
      return it == counts_.end() ? 0 : it->second;
    }

   private:
    std::unordered_map<Key, size_t> counts_;
  };
  struct StoredRecord {
    base::Bytes value;
    Clock::time_point expires;
    std::optional<Origin> from;
  };
  struct Provider {
    PeerInfo info;
    Clock::time_point expires;
    std::optional<Multiaddr> host;  // empty: ours
  };
  // Why `from` may not put `key` now, when its peer or host holds its share.
  std::optional<base::Error> record_share_used(const base::Bytes& key, const Origin& from) const;
  std::optional<base::Error> provider_share_used(const base::Bytes& key, const PeerId& provider,
                                                 const Multiaddr& host) const;
  void hold(const StoredRecord& r);
  void release(const StoredRecord& r);
  void hold(const Provider& p);
  void release(const Provider& p);

  StoreLimits limits_;
  std::map<base::Bytes, StoredRecord> records_;
  std::map<base::Bytes, std::vector<Provider>> providers_;
  // Of entries stored by others than us: records per putter and per host,
  // provider keys per provider, provider entries per host.
  Tally<PeerId> records_by_peer_;
  Tally<Multiaddr> records_by_host_;
  Tally<PeerId> provider_keys_by_peer_;
  Tally<Multiaddr> providers_by_host_;
};

}  // namespace p2p::kad
