#include "core/batch.hpp"

#include <chrono>

namespace node {

namespace batch {

uint64_t now_micros() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

uint64_t current_epoch() { return now_micros() / 1'000'000 / 86400; }

}  // namespace batch

void BatchAccumulator::record_message(uint16_t msg_type, const AgentId& sender, uint64_t slot) {
  ++message_count;
  if (msg_type < msg_type_counts.size()) ++msg_type_counts[msg_type];
  counterparties.insert(sender);
  message_slots.push_back(slot);
}

}  // namespace node
