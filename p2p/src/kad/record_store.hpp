// The records and provider records this node holds for the DHT, in memory.
//
// Bounded three ways: at most `max_records` records, `max_provider_keys`
// keys with providers, `max_providers_per_key` providers each. Expired
// entries go first when room is needed; past that a new key is refused
// (an existing one may still be replaced), so a peer storing junk cannot
// push out what others stored before it.
//
// And each peer gets a share: a record counts against the peer that put it
// (at most `max_records_per_peer`), a provider entry against the provider
// (at most `max_provider_keys_per_peer` keys), so that one peer cannot take
// every slot and have everyone else's puts refused until its entries expire.
// What we store ourselves (`from` empty) is held only to the totals. Times
// come from the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "p2p/kademlia.hpp"

namespace p2p::kad {

class RecordStore {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t max_records = 1024;
    std::chrono::seconds record_ttl{36 * 3600};
    size_t max_provider_keys = 1024;
    size_t max_providers_per_key = 20;
    std::chrono::seconds provider_ttl{48 * 3600};
    size_t max_records_per_peer = 64;
    size_t max_provider_keys_per_peer = 64;
  };

  explicit RecordStore(Limits limits) : limits_(limits) {}

  // Stores `record` as put by `from` (empty: by us). Fails with kind
  // "store_full" when a new key finds no room, or when `from` already holds
  // its share; the record then stays as it was.
  base::Status put(const Record& record, const std::optional<PeerId>& from, Clock::time_point now);
  std::optional<Record> get(base::ByteView key, Clock::time_point now) const;
  size_t num_records() const { return records_.size(); }

  // Adds or refreshes `provider` for `key`; `ours` when the provider is this
  // node. Fails with kind "store_full".
  base::Status add_provider(const base::Bytes& key, const PeerInfo& provider, bool ours, Clock::time_point now);
  std::vector<PeerInfo> providers(base::ByteView key, Clock::time_point now) const;
  size_t num_provider_keys() const { return providers_.size(); }

  // Drops what has expired.
  void expire(Clock::time_point now);

 private:
  struct StoredRecord {
    base::Bytes value;
    Clock::time_point expires;
    std::optional<PeerId> from;
  };
  struct Provider {
    PeerInfo info;
    Clock::time_point expires;
    bool ours = false;
  };
  void charge(std::unordered_map<PeerId, size_t>& counts, const std::optional<PeerId>& peer, int delta);
  size_t held(const std::unordered_map<PeerId, size_t>& counts, const PeerId& peer) const;

  Limits limits_;
  std::map<base::Bytes, StoredRecord> records_;
  std::map<base::Bytes, std::vector<Provider>> providers_;
  // Live entries per peer other than us: records it put, keys it provides.
  std::unordered_map<PeerId, size_t> records_by_peer_;
  std::unordered_map<PeerId, size_t> provider_keys_by_peer_;
};

}  // namespace p2p::kad
