// The path of a datagram from an unknown peer into a QUIC listener: header
// decoding, the decision to start a connection, and that connection's first
// packet. The input is split into datagrams at 0xff 0xfe pairs, all from the
// same address, so later datagrams reach the connection the first one made.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <vector>

#include "p2p/keys.hpp"
#include "quic/endpoint.hpp"
#include "quic/tls.hpp"

namespace {

struct World {
  boost::asio::io_context io;
  std::shared_ptr<p2p::quic::TlsContext> tls = *p2p::quic::TlsContext::create(p2p::Keypair::generate());
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  namespace ip = boost::asio::ip;
  auto endpoint = p2p::quic::detail::Endpoint::bind(world.io.get_executor(),
                                                    {ip::make_address("127.0.0.1"), 0}, world.tls, {}, true);
  if (!endpoint) return 0;
  // Replies go to a loopback port nobody reads.
  p2p::quic::Udp::endpoint from(ip::make_address("127.0.0.1"), 9);
  size_t start = 0;
  while (start <= size) {
    size_t end = start;
    while (end + 1 < size && !(data[end] == 0xff && data[end + 1] == 0xfe)) ++end;
    if (end + 1 >= size) end = size;
    (*endpoint)->on_datagram(std::span<const uint8_t>(data + start, end - start), from);
    world.io.poll();
    world.io.restart();
    start = end + 2;
  }
  (*endpoint)->stop_accepting();
  world.io.poll();
  world.io.restart();
  return 0;
}
