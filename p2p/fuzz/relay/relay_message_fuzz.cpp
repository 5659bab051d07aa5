// Circuit relay messages as a client, a relay or a destination sends them,
// and the voucher envelope a relay hands out. The decoders may not read past
// the input, abort, or hand on more addresses than their bound; a message
// they accept must encode and decode to the same message.
#include <cstdint>
#include <cstdlib>

#include "p2p/relay/message.hpp"

namespace {

using namespace p2p::relay;

void check_hop(base::ByteView in) {
  auto m = HopMessage::decode(in);
  if (!m) return;
  if ((m->peer && m->peer->addrs.size() > kMaxAddresses) ||
      (m->reservation && m->reservation->addrs.size() > kMaxAddresses))
    std::abort();
  auto again = HopMessage::decode(m->encode());
  if (!again || again->type != m->type || again->status != m->status || again->limit != m->limit ||
      again->peer.has_value() != m->peer.has_value() || again->reservation.has_value() != m->reservation.has_value())
    std::abort();
}

void check_stop(base::ByteView in) {
  auto m = StopMessage::decode(in);
  if (!m) return;
  if (m->peer && m->peer->addrs.size() > kMaxAddresses) std::abort();
  auto again = StopMessage::decode(m->encode());
  if (!again || again->type != m->type || again->status != m->status || again->limit != m->limit ||
      again->peer.has_value() != m->peer.has_value())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  check_hop(in);
  check_stop(in);
  if (auto v = Voucher::decode(in)) {
    auto again = Voucher::decode(v->encode());
    if (!again || again->relay != v->relay || again->peer != v->peer || again->expiration != v->expiration)
      std::abort();
  }
  (void)Voucher::open(in);
  return 0;
}
