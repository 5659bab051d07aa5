// Multiaddr parsers on arbitrary input: the first byte picks the text or the
// binary parser. Whatever either accepts must print and re-parse to the same
// bytes, so an address learnt from a peer means the same thing when we pass
// it on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  base::ByteView input(data + 1, size - 1);
  base::Result<p2p::Multiaddr> addr =
      (data[0] & 1) ? p2p::Multiaddr::parse(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()))
                    : p2p::Multiaddr::from_bytes(input);
  if (!addr) return 0;
  auto text = addr->to_string();
  auto again = p2p::Multiaddr::parse(text);
  if (!again || again->to_bytes() != addr->to_bytes()) std::abort();
  auto binary = p2p::Multiaddr::from_bytes(addr->to_bytes());
  if (!binary || *binary != *addr) std::abort();
  for (const auto& c : addr->components()) {
    (void)c.value_text();
    (void)c.port();
  }
  (void)addr->peer_id();
  return 0;
}
