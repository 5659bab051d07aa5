// The pay-gate's two tables: the challenges still open, and the agents whose
// payment was accepted (with the transactions that paid).
//
//   ledger.covers(agent_hex, now)                              // the gate's question
//   if (auto ok = pending.issue(challenge, now, agent_hex, address); !ok) ...
//   auto c = pending.find_for(reference, agent_hex);           // at proof time
//   if (ledger.accept(agent_hex, tx_sig, now)) pending.remove(reference);
//
// Both live in memory only: a restart forgets every challenge and payment.
// Anyone may ask for challenges and every refused request issues one, so
// both tables are bounded. Neither ever drops a live entry to make room: a
// dropped challenge is a payment its agent can no longer prove, a dropped
// paid agent has paid for nothing. A full table refuses the new challenge
// instead (an error of kind `Errc`), before anyone pays. Each lock is held
// for one operation and never across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "base/error.hpp"
#include "services/mpp.hpp"

namespace services::mpp {

// Why no challenge was issued.
enum class Errc {
  agent_full = 1,  // the hosted agent holds its share of open challenges
  address_full,    // the anonymous client's address holds its share
  bound_full,      // the table of challenges bound to hosted agents is full
  anonymous_full,  // the table of anonymous challenges is full
  ledger_full,     // no room to record another paid agent
};
std::string_view name_of(Errc kind);
std::error_code make_error_code(Errc kind);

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

// Open challenges by reference, in two tables. Bound challenges name the
// hosted agent that alone may prove them (a session's 402, or a session's
// GET of a challenge); anonymous ones were asked for without a session and
// any hosted agent may prove them. The two never compete for room, so a
// flood of anonymous asks cannot push out the challenge a hosted agent is
// paying. Each table has a total bound and a bound per owner (the agent, or
// the anonymous client's address), so one owner cannot fill it for others.
// An entry goes when its payment is accepted, or when a challenge is issued
// more than 180 s after it (past its 120 s of life a proof is answered
// "challenge expired" until then); never to make room.
class PendingChallenges {
 public:
  static constexpr std::uint64_t kRetentionSecs = 180;

  struct Limits {
    std::size_t bound = 10000;
    std::size_t per_agent = 16;
    std::size_t anonymous = 10000;
    std::size_t per_address = 16;
  };

  PendingChallenges() : PendingChallenges(Limits{}) {}
  explicit PendingChallenges(Limits limits) : limits_(limits) {}

  // Purges the entries issued before now - 180, then adds `challenge`:
  // bound to `agent_id` (64 lowercase hex digits) when given, else
  // anonymous, counted against `address` (the asking client's). A table or
  // an owner's share that is full refuses it (kind `Errc`), and nothing is
  // added.
  base::Result<void> issue(const MppChallenge& challenge, std::uint64_t now, std::optional<std::string> agent_id,
                           std::string_view address);
  // A copy of the open challenge `reference` if `agent_id` may prove it.
  std::optional<MppChallenge> find_for(const std::string& reference, const std::string& agent_id) const;
  void remove(const std::string& reference);
  std::size_t size() const;

 private:
  struct Pending {
    MppChallenge challenge;
    std::string owner;  // the agent of a bound challenge, the address of an anonymous one
  };
  // One table with its count of entries per owner.
  struct Pool {
    StampedTable<Pending> table;
    std::unordered_map<std::string, std::size_t> per_owner;
    void forget(const Pending& p);
    void purge_before(std::uint64_t t);
    bool remove(const std::string& reference);
  };
  Limits limits_;
  mutable std::mutex mutex_;
  Pool bound_;
  Pool anonymous_;
};

// Accepted payments: agent id (hex) to the second its last payment was
// accepted, and each paying transaction's signature for as long as its
// payment covers, so that one transfer pays one challenge only. Entries go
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
  // Whether a payment made now could be recorded without dropping anyone:
  // lapsed entries are purged, then there must be room for one more agent
  // and one more transaction. Asked before a challenge is issued; payments
  // of challenges issued while there was room may still land past the
  // bound, so the tables hold at most the capacity plus the open challenges.
  bool has_room(std::uint64_t now);
  // Credits the agent from `paid_at` unless the transaction already paid,
  // in which case nothing changes and the answer is false. Entries whose
  // period has run out are dropped here.
  bool accept(const std::string& agent_id, const std::string& tx_sig, std::uint64_t paid_at);
  std::optional<std::uint64_t> paid_at(const std::string& agent_id) const;

 private:
  struct Nothing {};
  void purge(std::uint64_t now);
  std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  StampedTable<Nothing> paid_;
  StampedTable<Nothing> signatures_;
};

}  // namespace services::mpp

template <>
struct std::is_error_code_enum<services::mpp::Errc> : std::true_type {};
