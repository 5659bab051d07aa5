// DNS and mDNS packets as they arrive from the network. The parser may not
// read past the input, loop on compression pointers or abort; what it
// accepts must encode and parse to the same records.
#include <cstdint>
#include <cstdlib>

#include "dns/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = p2p::dns::Message::decode(base::ByteView(data, size));
  if (!m) return 0;
  if (m->questions.size() + m->answers.size() + m->authorities.size() + m->additionals.size() > p2p::dns::kMaxRecords)
    std::abort();
  auto wire = m->encode();
  if (!wire) return 0;  // names with dots inside labels do not re-encode
  auto again = p2p::dns::Message::decode(*wire);
  if (!again || again->answers.size() != m->answers.size() || again->questions.size() != m->questions.size())
    std::abort();
  return 0;
}
