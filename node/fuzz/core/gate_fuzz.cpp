// Arbitrary bytes from a peer through the inbound gate, both paths.
#include <cstddef>
#include <cstdint>

#include "core/batch.hpp"
#include "core/gate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static node::PeerStateMap peers;
  static node::InboundRateLimiter limiter;
  static const p2p::PeerId peer = p2p::PeerId::random();
  base::ByteView bytes(data, size);
  // Each input in a window of its own, so the rate step never hides the rest.
  static int64_t tick = 0;
  auto now = node::InboundRateLimiter::Clock::time_point{} + std::chrono::seconds(++tick);
  (void)node::gate::judge_gossip(limiter, peers, peer, bytes, now, node::batch::now_micros());
  auto env = node::gate::admit(limiter, peer, bytes, now + std::chrono::milliseconds(500));
  if (!env) return 0;
  (void)node::gate::verify_bilateral(peers, *env, node::batch::now_micros());
  (void)node::gate::extract_beacon_vk(*env);
  return 0;
}
