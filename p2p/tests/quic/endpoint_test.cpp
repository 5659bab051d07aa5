// The UDP socket under QUIC: what it holds to receive into, and that
// datagrams arrive whole whatever size the kernel hands them over in.
#include "quic/endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <numeric>

#include "p2p/quic.hpp"
#include "quic/tls.hpp"
#include "secure/async_test.hpp"

namespace p2p {
namespace {

using quic::detail::kDatagramBatch;
using quic::detail::kMaxDatagram;
using quic::detail::kOrdinaryDatagram;

// A listening endpoint, bound directly so that a case can look at its
// buffer, and a client transport to dial it.
struct Server {
  Keypair key = Keypair::generate();
  std::shared_ptr<quic::detail::Endpoint> endpoint;
  std::unique_ptr<QuicListener> listener;
  PeerId id() const { return PeerId::from_public_key(key.public_key()); }
  Multiaddr address() const { return quic::to_multiaddr(endpoint->local()).with(Component::p2p(id())); }
};

base::Result<Server> bind_server(const asio::any_io_executor& ex) {
  Server s;
  auto tls = quic::TlsContext::create(s.key);
  if (!tls) return std::unexpected(tls.error());
  auto ep = quic::detail::Endpoint::bind(ex, quic::Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), *tls,
                                         QuicConfig{}, true);
  if (!ep) return std::unexpected(ep.error());
  s.endpoint = *ep;
  s.endpoint->start();
  s.listener = std::make_unique<QuicListener>(s.endpoint);
  return s;
}

// The slots stay at an ordinary datagram's size until one does not fit;
// either way the socket goes on taking handshakes.
TEST(QuicEndpoint, ReceiveSlotsGrowOnlyForADatagramThatDoesNotFit) {
  struct Case {
    const char* name;
    size_t datagram;  // bytes of junk sent first
    size_t buffer;    // what the endpoint then holds
  };
  const Case cases[] = {
      {"ordinary datagrams", 1200, kDatagramBatch * kOrdinaryDatagram},
      {"a slot's worth exactly", kOrdinaryDatagram, kDatagramBatch * kOrdinaryDatagram},
      {"one byte over a slot", kOrdinaryDatagram + 1, kDatagramBatch * kMaxDatagram},
      {"the largest datagram", 65507, kDatagramBatch * kMaxDatagram},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto server = bind_server(ex);
      CO_ASSERT_OK(server);
      co_await testing::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(server->endpoint->receive_buffer_bytes(), kDatagramBatch * kOrdinaryDatagram);
      asio::ip::udp::socket junk(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      base::Bytes datagram(c.datagram, 0x40);  // a short header naming no connection
      for (int i = 0; i < 3; ++i) junk.send_to(asio::buffer(datagram), server->endpoint->local());
      co_await testing::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(server->endpoint->receive_buffer_bytes(), c.buffer);

      asio::co_spawn(ex, [&]() -> asio::awaitable<void> { (void)co_await server->listener->accept(); },
                     asio::detached);
      auto client = QuicTransport::create(ex, Keypair::generate());
      CO_ASSERT_OK(client);
      auto conn = co_await (*client)->dial(server->address(), std::nullopt);
      CO_ASSERT_OK(conn);
      co_await (*conn)->close();
    });
  }
}

// A bulk transfer on loopback: the sender hands the kernel runs of packets
// (UDP GSO) and the receiving socket may take them back coalesced (UDP GRO),
// larger than its first slots. Every byte arrives, in order.
TEST(QuicEndpoint, ABulkTransferArrivesWholeThroughOrdinarySlots) {
  testing::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = bind_server(ex);
    CO_ASSERT_OK(server);
    base::Bytes payload(8 * 1024 * 1024);
    std::iota(payload.begin(), payload.end(), uint8_t{3});
    base::Bytes received;
    bool done = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await server->listener->accept();
          CO_ASSERT_OK(conn);
          auto in = co_await (*conn)->accept_stream();
          CO_ASSERT_OK(in);
          std::vector<uint8_t> buf(64 * 1024);
          for (;;) {
            auto n = co_await (*in)->read_some(buf);
            if (!n || *n == 0) break;
            received.insert(received.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
          }
          done = true;
          co_await (*conn)->close();
        },
        asio::detached);
    auto client = QuicTransport::create(ex, Keypair::generate());
    CO_ASSERT_OK(client);
    auto conn = co_await (*client)->dial(server->address(), std::nullopt);
    CO_ASSERT_OK(conn);
    auto s = co_await (*conn)->open_stream();
    CO_ASSERT_OK(s);
    CO_ASSERT_OK(co_await (*s)->write_all(payload));
    CO_ASSERT_OK(co_await (*s)->close_write());
    for (int i = 0; i < 500 && !done; ++i) co_await testing::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done);
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_TRUE(received == payload);
    // Whether the kernel coalesced is its business; what it did shows here.
    ::testing::Test::RecordProperty("receive_buffer_bytes",
                                    static_cast<int>(server->endpoint->receive_buffer_bytes()));
    co_await (*conn)->close();
  });
}

}  // namespace
}  // namespace p2p
