// The records and provider records this node holds for the DHT, in memory.
//
// Bounded three ways: at most `max_records` records, `max_provider_keys`
// keys with providers, `max_providers_per_key` providers each. Expired
// entries go first when room is needed; past that a new key is refused
// (an existing one may still be replaced), so a peer storing junk cannot
// push out what others stored before it. Times come from the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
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
  };

  explicit RecordStore(Limits limits) : limits_(limits) {}

  // Fails with kind "store_full" when a new key finds no room.
  base::Status put(const Record& record, Clock::time_point now);
  std::optional<Record> get(base::ByteView key, Clock::time_point now) const;
  size_t num_records() const { return records_.size(); }

  // Adds or refreshes `provider` for `key`; fails with kind "store_full".
  base::Status add_provider(const base::Bytes& key, const PeerInfo& provider, Clock::time_point now);
  std::vector<PeerInfo> providers(base::ByteView key, Clock::time_point now) const;
  size_t num_provider_keys() const { return providers_.size(); }

  // Drops what has expired.
  void expire(Clock::time_point now);

 private:
  struct StoredRecord {
    base::Bytes value;
    Clock::time_point expires;
  };
  struct Provider {
    PeerInfo info;
    Clock::time_point expires;
  };
  Limits limits_;
  std::map<base::Bytes, StoredRecord> records_;
  std::map<base::Bytes, std::vector<Provider>> providers_;
};

}  // namespace p2p::kad
