// Fuzzes the RPC decoder and the control handling of the gossipsub router:
// the input is a sequence of frames from three peers (one outbound and
// trusted enough for peer exchange, so PRUNEs' signed peer records are
// decoded; one a direct peer; one speaking gossipsub v1.0), with heartbeats
// and clock steps in between. Messages are held for validation and judged
// by the op byte that delivered them.
//
// Input: repeated [op: 1 byte][len: 2 bytes LE][frame: len bytes].
//   op % 4 == 3: heartbeat after (op / 4) seconds; otherwise a frame from
//   peer op % 3, whose delivered messages get verdict (op / 4) % 5
//   (accept, reject, ignore, retry, none).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "p2p/gossipsub.hpp"

namespace {

using namespace p2p;
using namespace p2p::gossipsub;

struct World {
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  std::unique_ptr<GossipsubRouter> router;
  std::vector<PeerId> peers;

  World() {
    GossipsubConfig cfg;
    cfg.rng_seed = 1;
    cfg.max_queued_frames = 64;
    cfg.validate_messages = true;
    cfg.max_pending_validations = 16;
    cfg.max_peer_records = 4;
    for (uint8_t i = 0; i < 3; ++i) {
      ed25519::Seed seed{};
      seed[0] = static_cast<uint8_t>(i + 2);
      peers.push_back(PeerId::from_public_key(Keypair::from_seed(seed).public_key()));
    }
    cfg.direct_peers = {peers[1]};
    router = std::make_unique<GossipsubRouter>(Keypair::from_seed(ed25519::Seed{1}), cfg, [this] { return now; });
    (void)router->subscribe("t");
    for (uint8_t i = 0; i < 3; ++i) {
      router->add_peer(peers[i], i == 2 ? PeerProtocol::meshsub_v10 : PeerProtocol::meshsub_v11, i == 0);
    }
    router->set_application_score(peers[0], 50);
  }
  void drain(unsigned verdict) {
    for (const auto& p : peers)
      while (router->next_frame(p)) {
      }
    while (auto ev = router->next_event()) {
      auto* m = std::get_if<MessageEvent>(&*ev);
      if (m && verdict < 4) {  // 4: left pending
        router->report_validation_result(m->message_id, m->propagation_source, static_cast<ValidationResult>(verdict));
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World w;
  size_t i = 0;
  while (i + 3 <= size) {
    uint8_t op = data[i];
    size_t len = data[i + 1] | (size_t{data[i + 2]} << 8);
    i += 3;
    if (op % 4 == 3) {
      w.now += std::chrono::seconds(op / 4);
      w.router->heartbeat();
    } else {
      len = std::min(len, size - i);
      (void)w.router->handle_rpc(w.peers[op % 3], base::ByteView(data + i, len));
      i += len;
    }
    w.drain((op / 4) % 5);
  }
  return 0;
}
