/*
 * Decides whether an agent's payment still covers a given second, and credits new payments so that
 * one transaction or one challenge counts once. Three tables stamped with the time of acceptance
 * share one mutex: lookups take it shared, while has_room and accept take it exclusively because
 * both purge first.
 */
#include "services/mpp_ledger.hpp"

namespace services::mpp {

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

bool PaymentLedger::reference_used(const std::string& reference) const {
  std::shared_lock lock(mutex_);
  return references_.find(reference) != nullptr;
}

void PaymentLedger::purge(std::uint64_t now) {
  // What was paid before this cut-off covers no second from now on.
  if (now < kPaidPeriodSecs) return;
  // The + 1 matches the strict comparison in covers: a payment stamped 1000 is kept at 87399
  // (cutoff 1000) and dropped at 87400 (cutoff 1001), the first second it no longer covers.
  const std::uint64_t cutoff = now - kPaidPeriodSecs + 1;
  paid_.erase_before(cutoff);
  signatures_.erase_before(cutoff);
  // A reference is dead 180 s after its issue; a day is the simple bound.
  references_.erase_before(cutoff);
}

bool PaymentLedger::has_room(std::uint64_t now) {
  std::unique_lock lock(mutex_);
  purge(now);
  // references_ needs no check of its own: accept adds to it and signatures_ together, and purge
  // trims both by one cutoff.
  return paid_.size() < capacity_ && signatures_.size() < capacity_;
}

PaymentLedger::Acceptance PaymentLedger::accept(const std::string& agent_id, const std::string& tx_sig,
                                                const std::string& reference, std::uint64_t paid_at) {
  // One exclusive lock spans the checks and the inserts, so two concurrent proofs naming the same
  // transaction cannot both be accepted.
  std::unique_lock lock(mutex_);
  purge(paid_at);
  if (signatures_.find(tx_sig) != nullptr) return Acceptance::transaction_used;
  if (references_.find(reference) != nullptr) return Acceptance::reference_used;
  signatures_.put(tx_sig, Nothing{}, paid_at);
  references_.put(reference, Nothing{}, paid_at);
  paid_.put(agent_id, Nothing{}, paid_at);
  return Acceptance::accepted;
}

std::optional<std::uint64_t> PaymentLedger::paid_at(const std::string& agent_id) const {
  std::shared_lock lock(mutex_);
  const auto* entry = paid_.find(agent_id);
  if (entry == nullptr) return std::nullopt;
  return entry->stamp;
}

}  // namespace services::mpp
