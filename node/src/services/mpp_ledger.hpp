// The pay-gate's two tables: the challenges still open, and the agents whose
// payment was accepted (with the transactions that paid).
//
//   ledger.covers(agent_hex, now)                     // the gate's question
//   pending.issue(challenge, now, agent_hex);         // a refusal's challenge
//   auto c = pending.find_for(reference, agent_hex);  // at proof time
//   if (ledger.accept(agent_hex, tx_sig, now)) pending.remove(reference);
//
// Both live in memory only: a restart forgets every challenge and payment.
// Anyone may ask for challenges and every refused request issues one, so
// both tables are bounded, and a full table drops its oldest entry. Each
// lock is held for one operation and never across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "services/mpp.hpp"

namespace services::mpp {

// Entries keyed by text, each stamped with a Unix second, at most
// `capacity` of them: inserting into a full table drops the one with the
// earliest stamp. Not synchronised; the owning table locks.
template <class V>
class StampedTable {
 public:
  struct Entry {
    V value;
    std::uint64_t stamp = 0;
  };

  explicit StampedTable(std::size_t capacity) : capacity_(capacity) {}

  // Inserts, or replaces the value and stamp of an existing key.
  void put(const std::string& key, V value, std::uint64_t stamp) {
    erase(key);
    while (!by_stamp_.empty() && entries_.size() >= capacity_) erase_oldest();
    auto order = by_stamp_.emplace(stamp, key);
    entries_.emplace(key, Stored{Entry{std::move(value), stamp}, order});
  }
  const Entry* find(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.entry;
  }
  bool erase(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    by_stamp_.erase(it->second.order);
    entries_.erase(it);
    return true;
  }
  // Removes every entry stamped before `t`.
  void erase_before(std::uint64_t t) {
    while (!by_stamp_.empty() && by_stamp_.begin()->first < t) erase_oldest();
  }
  std::size_t size() const { return entries_.size(); }

 private:
  using Order = std::multimap<std::uint64_t, std::string>;
  // A copy of the key: erasing destroys the index entry that holds it.
  void erase_oldest() { erase(std::string(by_stamp_.begin()->second)); }

  struct Stored {
    Entry entry;
    Order::iterator order;
  };
  std::size_t capacity_;
  std::unordered_map<std::string, Stored> entries_;
  Order by_stamp_;  // stamp -> key, earliest first
};

// Open challenges by reference. An entry goes when its payment is accepted,
// when a challenge is issued more than 180 s after it (past its 120 s of
// life, a proof is answered "challenge expired" until then), or when the
// table is full.
class PendingChallenges {
 public:
  static constexpr std::size_t kCapacity = 10000;
  static constexpr std::uint64_t kRetentionSecs = 180;

  explicit PendingChallenges(std::size_t capacity = kCapacity) : table_(capacity) {}

  // Purges the entries issued before now - 180, then adds `challenge`.
  // With `agent_id` (64 lowercase hex digits) only that agent may prove it.
  void issue(const MppChallenge& challenge, std::uint64_t now, std::optional<std::string> agent_id);
  // A copy of the open challenge `reference` if `agent_id` may prove it.
  std::optional<MppChallenge> find_for(const std::string& reference, const std::string& agent_id) const;
  void remove(const std::string& reference);
  std::size_t size() const;

 private:
  struct Pending {
    MppChallenge challenge;
    std::optional<std::string> agent_id;  // none: any hosted agent
  };
  mutable std::mutex mutex_;
  StampedTable<Pending> table_;
};

// Accepted payments: agent id (hex) to the second its last payment was
// accepted, and each paying transaction's signature for as long as its
// payment covers, so that one transfer pays one challenge only.
class PaymentLedger {
 public:
  static constexpr std::size_t kCapacity = 100000;

  explicit PaymentLedger(std::size_t capacity = kCapacity) : paid_(capacity), signatures_(capacity) {}

  // Whether the agent's last payment covers `now`: for the 86400 seconds
  // from paid_at (a paid_at in the future counts as now).
  bool covers(const std::string& agent_id, std::uint64_t now) const;
  bool signature_used(const std::string& tx_sig) const;
  // Credits the agent from `paid_at` unless the transaction already paid,
  // in which case nothing changes and the answer is false. Entries whose
  // period has run out are dropped here.
  bool accept(const std::string& agent_id, const std::string& tx_sig, std::uint64_t paid_at);
  std::optional<std::uint64_t> paid_at(const std::string& agent_id) const;

 private:
  struct Nothing {};
  mutable std::shared_mutex mutex_;
  StampedTable<Nothing> paid_;
  StampedTable<Nothing> signatures_;
};

}  // namespace services::mpp
