#include "services/mpp_ledger.hpp"

namespace services::mpp {

std::string_view name_of(Errc kind) {
  switch (kind) {
    case Errc::agent_full:
      return "mpp.agent_full";
    case Errc::address_full:
      return "mpp.address_full";
    case Errc::bound_full:
      return "mpp.bound_full";
    case Errc::anonymous_full:
      return "mpp.anonymous_full";
    case Errc::ledger_full:
      return "mpp.ledger_full";
  }
  return "unknown";
}

std::error_code make_error_code(Errc kind) {
  static const base::KindCategory<Errc> category("mpp", name_of);
  return {static_cast<int>(kind), category};
}

namespace {

base::Error refusal(Errc kind, std::string message) { return base::Error(std::move(message)).with_kind(kind); }

}  // namespace

void PendingChallenges::Pool::forget(const Pending& p) {
  auto it = per_owner.find(p.owner);
  if (it != per_owner.end() && --it->second == 0) per_owner.erase(it);
}

void PendingChallenges::Pool::purge_before(std::uint64_t t) {
  table.erase_before(t, [this](const StampedTable<Pending>::Entry& e) { forget(e.value); });
}

bool PendingChallenges::Pool::remove(const std::string& reference) {
  auto entry = table.take(reference);
  if (!entry) return false;
  forget(entry->value);
  return true;
}

base::Result<void> PendingChallenges::issue(const MppChallenge& challenge, std::uint64_t now,
                                            std::optional<std::string> agent_id, std::string_view address) {
  std::lock_guard lock(mutex_);
  const std::uint64_t cutoff = now < kRetentionSecs ? 0 : now - kRetentionSecs;
  bound_.purge_before(cutoff);
  anonymous_.purge_before(cutoff);
  const bool bound = agent_id.has_value();
  Pool& pool = bound ? bound_ : anonymous_;
  std::string owner = bound ? std::move(*agent_id) : std::string(address);
  const std::size_t total = bound ? limits_.bound : limits_.anonymous;
  const std::size_t share = bound ? limits_.per_agent : limits_.per_address;
  auto held = pool.per_owner.find(owner);
  if (held != pool.per_owner.end() && held->second >= share) {
    return std::unexpected(bound ? refusal(Errc::agent_full, "the agent holds as many open challenges as it may")
                                 : refusal(Errc::address_full, "this address holds as many open challenges as it may"));
  }
  if (pool.table.size() >= total) {
    return std::unexpected(bound ? refusal(Errc::bound_full, "the table of agents' challenges is full")
                                 : refusal(Errc::anonymous_full, "the table of anonymous challenges is full"));
  }
  // A reference is a fresh key, so it names no entry already there; should
  // it, the old entry is replaced and its owner's count follows.
  bound_.remove(challenge.reference);
  anonymous_.remove(challenge.reference);
  ++pool.per_owner[owner];
  pool.table.put(challenge.reference, Pending{challenge, std::move(owner)}, now);
  return {};
}

std::optional<MppChallenge> PendingChallenges::find_for(const std::string& reference,
                                                        const std::string& agent_id) const {
  std::lock_guard lock(mutex_);
  if (const auto* entry = bound_.table.find(reference)) {
    if (entry->value.owner != agent_id) return std::nullopt;
    return entry->value.challenge;
  }
  if (const auto* entry = anonymous_.table.find(reference)) return entry->value.challenge;
  return std::nullopt;
}

void PendingChallenges::remove(const std::string& reference) {
  std::lock_guard lock(mutex_);
  if (!bound_.remove(reference)) anonymous_.remove(reference);
}

std::size_t PendingChallenges::size() const {
  std::lock_guard lock(mutex_);
  return bound_.table.size() + anonymous_.table.size();
}

bool PaymentLedger::covers(const std::string& agent_id, std::uint64_t now) const {
  std::shared_lock lock(mutex_);
  const auto* entry = paid_.find(agent_id);
  if (entry == nullptr) return false;
  const std::uint64_t age = now > entry->stamp ? now - entry->stamp : 0;
  return age < kPaidPeriodSecs;
}

bool PaymentLedger::signature_used(const std::string& tx_sig) const {
  std::shared_lock lock(mutex_);
  return signatures_.find(tx_sig) != nullptr;
}

void PaymentLedger::purge(std::uint64_t now) {
  // What was paid before this cut-off covers no second from now on.
  if (now < kPaidPeriodSecs) return;
  const std::uint64_t cutoff = now - kPaidPeriodSecs + 1;
  paid_.erase_before(cutoff);
  signatures_.erase_before(cutoff);
}

bool PaymentLedger::has_room(std::uint64_t now) {
  std::unique_lock lock(mutex_);
  purge(now);
  return paid_.size() < capacity_ && signatures_.size() < capacity_;
}

bool PaymentLedger::accept(const std::string& agent_id, const std::string& tx_sig, std::uint64_t paid_at) {
  std::unique_lock lock(mutex_);
  purge(paid_at);
  if (signatures_.find(tx_sig) != nullptr) return false;
  signatures_.put(tx_sig, Nothing{}, paid_at);
  paid_.put(agent_id, Nothing{}, paid_at);
  return true;
}

std::optional<std::uint64_t> PaymentLedger::paid_at(const std::string& agent_id) const {
  std::shared_lock lock(mutex_);
  const auto* entry = paid_.find(agent_id);
  if (entry == nullptr) return std::nullopt;
  return entry->stamp;
}

}  // namespace services::mpp
