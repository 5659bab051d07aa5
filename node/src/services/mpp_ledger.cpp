#include "services/mpp_ledger.hpp"

namespace services::mpp {

void PendingChallenges::issue(const MppChallenge& challenge, std::uint64_t now, std::optional<std::string> agent_id) {
  std::lock_guard lock(mutex_);
  table_.erase_before(now < kRetentionSecs ? 0 : now - kRetentionSecs);
  table_.put(challenge.reference, Pending{challenge, std::move(agent_id)}, now);
}

std::optional<MppChallenge> PendingChallenges::find_for(const std::string& reference,
                                                        const std::string& agent_id) const {
  std::lock_guard lock(mutex_);
  const auto* entry = table_.find(reference);
  if (entry == nullptr) return std::nullopt;
  if (entry->value.agent_id && *entry->value.agent_id != agent_id) return std::nullopt;
  return entry->value.challenge;
}

void PendingChallenges::remove(const std::string& reference) {
  std::lock_guard lock(mutex_);
  table_.erase(reference);
}

std::size_t PendingChallenges::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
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

bool PaymentLedger::accept(const std::string& agent_id, const std::string& tx_sig, std::uint64_t paid_at) {
  std::unique_lock lock(mutex_);
  // What was paid before this cut-off covers no second from paid_at on.
  if (paid_at >= kPaidPeriodSecs) {
    const std::uint64_t cutoff = paid_at - kPaidPeriodSecs + 1;
    paid_.erase_before(cutoff);
    signatures_.erase_before(cutoff);
  }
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
