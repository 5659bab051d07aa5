// AutoNAT messages as a peer sends them. The decoder may not read past the
// input, abort, or hand on more addresses than its bound; what it accepts
// must encode and decode to the same message.
#include <cstdint>
#include <cstdlib>

#include "autonat/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::autonat;
  auto m = Message::decode(base::ByteView(data, size));
  if (!m) return 0;
  auto again = Message::decode(m->encode());
  if (!again || again->body.index() != m->body.index()) std::abort();
  if (const auto* d = std::get_if<DialRequest>(&m->body)) {
    const auto& d2 = std::get<DialRequest>(again->body);
    if (d->addrs.size() > kMaxDialAddresses || d2.peer != d->peer || d2.addrs != d->addrs) std::abort();
  } else {
    const auto& r = std::get<DialResponse>(m->body);
    const auto& r2 = std::get<DialResponse>(again->body);
    if (r.status_text.size() > kMaxStatusText || r2.status != r.status || r2.addr != r.addr ||
        r2.status_text != r.status_text)
      std::abort();
  }
  return 0;
}
