// The pay-gate's table of accepted payments: the agents whose payment was
// accepted, with the transactions that paid and the challenges they proved.
//
//   ledger.covers(agent_hex, now)                              // the gate's question
//   if (!ledger.has_room(now)) ...                             // before a challenge is issued
//   switch (ledger.accept(agent_hex, tx_sig, reference, now)) ...
//
// The challenges still open are kept nowhere (mpp.hpp): this table grows
// only with payments, never with asking. It lives in memory only: a restart
// forgets every payment. It never drops a live entry to make room: a
// dropped paid agent has paid for nothing. Its lock is held for one
// operation and never across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "services/mpp.hpp"

namespace services::mpp {

// Entries keyed by text, each stamped with a Unix second, in stamp order.
// Unbounded itself: the owning table decides what may enter. Not
// synchronised; the owning table locks.
template <class V>
class StampedTable {
 public:
  struct Entry {
    V value;
    std::uint64_t stamp = 0;
  };

  // Inserts, or replaces the value and stamp of an existing key.
  void put(const std::string& key, V value, std::uint64_t stamp) {
    erase(key);
    auto order = by_stamp_.emplace(stamp, key);
    entries_.emplace(key, Stored{Entry{std::move(value), stamp}, order});
  }
  const Entry* find(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.entry;
  }
  bool erase(const std::string& key) { return take(key).has_value(); }
  // Removes and returns the entry of `key`.
  std::optional<Entry> take(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    by_stamp_.erase(it->second.order);
    Entry entry = std::move(it->second.entry);
    entries_.erase(it);
    return entry;
  }
  // Removes every entry stamped before `t`, handing each to `gone`.
  template <class F>
  void erase_before(std::uint64_t t, F&& gone) {
    while (!by_stamp_.empty() && by_stamp_.begin()->first < t) {
      // A copy of the key: erasing destroys the index entry that holds it.
      if (auto entry = take(std::string(by_stamp_.begin()->second))) gone(*entry);
    }
  }
  void erase_before(std::uint64_t t) {
    erase_before(t, [](const Entry&) {});
  }
  std::size_t size() const { return entries_.size(); }

 private:
  using Order = std::multimap<std::uint64_t, std::string>;
  struct Stored {
    Entry entry;
    Order::iterator order;
  };
  std::unordered_map<std::string, Stored> entries_;
  Order by_stamp_;  // stamp -> key, earliest first
};

// Accepted payments: agent id (hex) to the second its last payment was
// accepted, and, for as long as a payment covers, the signature of its
// transaction and the reference of its challenge, so that one transfer pays
// one challenge only and a proven challenge pays nothing more. Entries go
// when their period has run out, never to make room; `has_room` tells
// before a challenge is issued whether its payment could be recorded.
class PaymentLedger {
 public:
  static constexpr std::size_t kCapacity = 100000;

  explicit PaymentLedger(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Whether the agent's last payment covers `now`: for the 86400 seconds
  // from paid_at (a paid_at in the future counts as now).
  bool covers(const std::string& agent_id, std::uint64_t now) const;
  bool signature_used(const std::string& tx_sig) const;
  bool reference_used(const std::string& reference) const;
  // Whether a payment made now could be recorded without dropping anyone:
  // lapsed entries are purged, then there must be room for one more agent
  // and one more transaction. Asked before a challenge is issued; payments
  // of challenges issued while there was room may still land past the
  // bound for the 120 s those challenges live, each one a transfer of the
  // fee: what grows the tables is paid for, never merely asked for.
  bool has_room(std::uint64_t now);
  enum class Acceptance { accepted, transaction_used, reference_used };
  // Credits the agent from `paid_at` unless the transaction already paid
  // or the challenge was already proven; then nothing changes. Entries
  // whose period has run out are dropped here.
  Acceptance accept(const std::string& agent_id, const std::string& tx_sig, const std::string& reference,
                    std::uint64_t paid_at);
  std::optional<std::uint64_t> paid_at(const std::string& agent_id) const;

 private:
  struct Nothing {};
  void purge(std::uint64_t now);
  std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  StampedTable<Nothing> paid_;
  StampedTable<Nothing> signatures_;
  StampedTable<Nothing> references_;
};

}  // namespace services::mpp

