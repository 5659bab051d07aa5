#include "p2p/quic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/multistream.hpp"
#include "quic/certificate.hpp"
#include "quic/endpoint.hpp"
#include "quic/tls.hpp"
#include "secure/async_test.hpp"

namespace p2p {
namespace {

using testing::run_async;

struct Peer {
  Keypair key = Keypair::generate();
  std::shared_ptr<QuicTransport> transport;
  PeerId id() const { return PeerId::from_public_key(key.public_key()); }
};

Peer make_peer(const asio::any_io_executor& ex, QuicConfig config = {}) {
  Peer p;
  p.transport = *QuicTransport::create(ex, p.key, config);
  return p;
}

// A transport presenting `cert` (and offering `alpn`), for the refusals.
std::shared_ptr<QuicTransport> with_certificate(const asio::any_io_executor& ex, base::Result<quic::Certificate> cert,
                                                std::string alpn = "libp2p") {
  auto tls = quic::TlsContext::create(std::move(*cert), std::move(alpn));
  return std::make_shared<QuicTransport>(ex, *tls, QuicConfig{});
}

Multiaddr listen_addr(const QuicListener& l, const PeerId* peer = nullptr) {
  auto a = l.local_addr();
  if (peer) a.push(Component::p2p(*peer));
  return a;
}

// A server listening on `host` and a client to dial it: how most cases here start.
struct Listening {
  Peer server;
  Peer client;
  std::unique_ptr<QuicListener> listener;
};

base::Result<Listening> listening(const asio::any_io_executor& ex, QuicConfig server_config = {},
                                  QuicConfig client_config = {}, const char* host = "/ip4/127.0.0.1/udp/0/quic-v1") {
  Listening out{make_peer(ex, server_config), make_peer(ex, client_config), nullptr};
  auto l = out.server.transport->listen(*Multiaddr::parse(host));
  if (!l) return std::unexpected(l.error());
  out.listener = std::move(*l);
  return out;
}

// Accepts one connection at `listener` and runs `serve` on each stream the
// client opens on it, until the connection ends. `serve` holds the only
// reference to its stream.
void serve_streams(const asio::any_io_executor& ex, QuicListener& listener,
                   std::function<asio::awaitable<void>(std::shared_ptr<Stream>)> serve) {
  asio::co_spawn(
      ex,
      [&listener, ex, serve = std::move(serve)]() -> asio::awaitable<void> {
        auto conn = co_await listener.accept();
        CO_ASSERT_OK(conn);
        auto keep = *conn;
        for (;;) {
          auto in = co_await keep->accept_stream();
          if (!in) break;
          asio::co_spawn(ex, serve(std::shared_ptr<Stream>(std::move(*in))), asio::detached);
        }
      },
      asio::detached);
}

// Wakes a coroutine once `count` things it waits for have happened, or when
// its limit passes: a case waits exactly as long as its peers take, and one
// that never gets there fails at the limit instead of hanging. One executor's
// coroutines only (the waits here are single-threaded).
class Countdown {
 public:
  Countdown(const asio::any_io_executor& ex, int count = 1)
      : left_(count), timer_(ex, asio::steady_timer::time_point::max()) {}
  void arrive() {
    if (left_ > 0 && --left_ == 0) timer_.cancel();
  }
  bool done() const { return left_ == 0; }
  // True once every arrival came within `limit`.
  asio::awaitable<bool> wait(std::chrono::milliseconds limit) {
    if (done()) co_return true;
    timer_.expires_after(limit);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return done();
  }

 private:
  int left_;
  asio::steady_timer timer_;
};

asio::awaitable<base::Bytes> read_all(Stream& s) {
  base::Bytes out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  co_return out;
}

// True once `conn` has ended, by either side, within `limit`: its
// accept_stream fails then (streams the peer opens meanwhile are dropped).
asio::awaitable<bool> ends_within(std::shared_ptr<MuxedConnection> conn, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto ended = std::make_shared<Countdown>(ex);
  asio::co_spawn(ex, [conn, ended]() -> asio::awaitable<void> {
    while (co_await conn->accept_stream()) {
    }
    ended->arrive();
  }, asio::detached);
  co_return co_await ended->wait(limit);
}

TEST(QuicAddress, ParsesOnlyQuicV1) {
  struct Case {
    const char* addr;
    const char* endpoint;  // nullptr: not a QUIC address
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", "127.0.0.1:4001"},
      {"/ip6/::1/udp/4001/quic-v1", "[::1]:4001"},
      {"/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv", "127.0.0.1:4001"},
      {"/ip4/127.0.0.1/udp/4001/quic", nullptr},
      {"/ip4/127.0.0.1/tcp/4001", nullptr},
      {"/ip4/127.0.0.1/udp/4001", nullptr},
      {"/dns4/localhost/udp/4001/quic-v1", nullptr},
      {"/ip4/127.0.0.1/udp/4001/quic-v1/webtransport", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto ep = quic::to_endpoint(*Multiaddr::parse(c.addr));
    if (!c.endpoint) {
      EXPECT_FALSE(ep);
      continue;
    }
    ASSERT_TRUE(ep);
    std::string text = ep->address().is_v6() ? "[" + ep->address().to_string() + "]" : ep->address().to_string();
    EXPECT_EQ(text + ":" + std::to_string(ep->port()), c.endpoint);
    EXPECT_EQ(quic::to_multiaddr(*ep), Multiaddr::parse(c.addr)->without_peer_id());
  }
}

// Both ends learn who the other is, and streams carry multistream-select
// and data both ways with half-close, on IPv4 and IPv6.
TEST(QuicTransport, ConnectsAndCarriesStreams) {
  for (const char* host : {"/ip4/127.0.0.1/udp/0/quic-v1", "/ip6/::1/udp/0/quic-v1"}) {
    SCOPED_TRACE(host);
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto setup = listening(ex, {}, {}, host);
      CO_ASSERT_OK(setup);
      auto& server = setup->server;
      auto& client = setup->client;
      auto& listener = setup->listener;
      auto server_id = server.id();
      bool served = false;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto conn = co_await listener->accept();
            CO_ASSERT_OK(conn);
            EXPECT_EQ((*conn)->remote_peer(), client.id());
            EXPECT_EQ((*conn)->direction(), ConnectionDirection::inbound);
            auto in = co_await (*conn)->accept_stream();
            CO_ASSERT_OK(in);
            std::vector<std::string> supported{"/echo/1.0.0"};
            auto proto = co_await multistream::select_inbound(**in, supported);
            CO_ASSERT_OK(proto);
            auto data = co_await read_all(**in);
            CO_ASSERT_OK(co_await (*in)->write_all(data));
            CO_ASSERT_OK(co_await (*in)->close_write());
            served = true;
            // The client closes; our accept loop ends.
            auto next = co_await (*conn)->accept_stream();
            EXPECT_FALSE(next);
          },
          asio::detached);

      auto conn = co_await client.transport->dial(listen_addr(*listener, &server_id), std::nullopt);
      CO_ASSERT_OK(conn);
      EXPECT_EQ((*conn)->remote_peer(), server_id);
      EXPECT_EQ((*conn)->direction(), ConnectionDirection::outbound);
      EXPECT_TRUE((*conn)->remote_addr().has(Protocol::quic_v1));
      auto s = co_await (*conn)->open_stream();
      CO_ASSERT_OK(s);
      auto proto = co_await multistream::select_outbound(**s, "/echo/1.0.0");
      CO_ASSERT_OK(proto);
      base::Bytes payload(300 * 1000);
      std::iota(payload.begin(), payload.end(), uint8_t{7});
      CO_ASSERT_OK(co_await (*s)->write_all(payload));
      CO_ASSERT_OK(co_await (*s)->close_write());
      auto echoed = co_await read_all(**s);
      EXPECT_EQ(echoed, payload);
      EXPECT_TRUE(served);
      s->reset();
      co_await (*conn)->close();
      EXPECT_FALSE((*conn)->is_open());
      co_await testing::sleep_for(std::chrono::milliseconds(100));
    });
  }
}

// More streams one after another than the peer allows at once: closed
// streams give their credit back.
TEST(QuicTransport, StreamsBeyondTheConcurrentLimit) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicConfig config;
    config.max_streams = 8;
    auto setup = listening(ex, config, config);
    CO_ASSERT_OK(setup);
    auto& server = setup->server;
    auto& client = setup->client;
    auto& listener = setup->listener;
    serve_streams(ex, *listener, [](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
      auto data = co_await read_all(*s);
      (void)co_await s->write_all(data);
      (void)co_await s->close_write();
      (void)co_await read_all(*s);
    });
    auto conn = co_await client.transport->dial(listen_addr(*listener), server.id());
    CO_ASSERT_OK(conn);
    for (int i = 0; i < 40; ++i) {
      auto s = co_await (*conn)->open_stream();
      CO_ASSERT_OK(s);
      std::string msg = "stream " + std::to_string(i);
      CO_ASSERT_OK(co_await (*s)->write_all(base::as_bytes(msg)));
      CO_ASSERT_OK(co_await (*s)->close_write());
      auto back = co_await read_all(**s);
      EXPECT_EQ(std::string(back.begin(), back.end()), msg);
    }
    co_await (*conn)->close();
  });
}

// A reset reaches the other side as an error, not as a clean end.
TEST(QuicTransport, ResetReachesThePeer) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = listening(ex);
    CO_ASSERT_OK(setup);
    auto& server = setup->server;
    auto& client = setup->client;
    auto& listener = setup->listener;
    std::optional<base::Result<size_t>> seen;
    Countdown first_read(ex), second_read(ex);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await listener->accept();
          CO_ASSERT_OK(conn);
          auto in = co_await (*conn)->accept_stream();
          CO_ASSERT_OK(in);
          std::vector<uint8_t> buf(16);
          auto first = co_await (*in)->read_some(buf);
          CO_ASSERT_OK(first);
          first_read.arrive();
          seen = co_await (*in)->read_some(buf);
          second_read.arrive();
        },
        asio::detached);
    auto conn = co_await client.transport->dial(listen_addr(*listener), server.id());
    CO_ASSERT_OK(conn);
    auto s = co_await (*conn)->open_stream();
    CO_ASSERT_OK(s);
    CO_ASSERT_OK(co_await (*s)->write_all(base::as_bytes("x")));
    CO_ASSERT_TRUE(co_await first_read.wait(std::chrono::seconds(1)));
    (*s)->reset();
    CO_ASSERT_TRUE(co_await second_read.wait(std::chrono::seconds(1)));
    CO_ASSERT_TRUE(seen.has_value());
    EXPECT_FALSE(*seen);
    co_await (*conn)->close();
  });
}

// A burst of requests on concurrent streams of one connection, each answered
// with a FIN by a server that lets go of its stream at once, before the
// client ended its side (as a js-libp2p client does): every answer still
// arrives whole. Letting go stops our reading, never our sending.
TEST(QuicTransport, AnswersOutliveTheStreamsLetGo) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    constexpr int kStreams = 40;
    auto setup = listening(ex);
    CO_ASSERT_OK(setup);
    auto& server = setup->server;
    auto& client = setup->client;
    auto& listener = setup->listener;
    serve_streams(ex, *listener, [](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
      std::vector<uint8_t> request(8);
      if (!co_await read_exact(*s, request)) co_return;
      auto answer = base::Bytes(request.rbegin(), request.rend());
      (void)co_await s->write_all(answer);
      (void)co_await s->close_write();
      s.reset();
    });
    auto conn = co_await client.transport->dial(listen_addr(*listener), server.id());
    CO_ASSERT_OK(conn);
    int answered = 0;
    Countdown all_answered(ex, kStreams);
    for (int i = 0; i < kStreams; ++i)
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto s = co_await (*conn)->open_stream();
            CO_ASSERT_OK(s);
            std::string text = fmt::format("{:08}", i);
            auto request = base::as_bytes(text);
            CO_ASSERT_OK(co_await (*s)->write_all(request));
            auto answer = co_await read_all(**s);
            EXPECT_EQ(answer, base::Bytes(request.rbegin(), request.rend())) << "stream " << i;
            ++answered;
            all_answered.arrive();
          },
          asio::detached);
    co_await all_answered.wait(std::chrono::seconds(5));
    EXPECT_EQ(answered, kStreams);
    co_await (*conn)->close();
  });
}

// A writer waiting for room (the peer's flow-control window, or its own
// send buffer full of unacknowledged bytes) learns that the peer stopped
// reading: the peer answers, ends its side and lets go of the stream before
// reading the upload to its end, and the upload fails rather than waiting.
TEST(QuicTransport, AWaitingWriterLearnsThatThePeerStoppedReading) {
  struct Case {
    const char* name;
    uint64_t window;     // the reader's stream window
    size_t send_buffer;  // the writer's
  };
  for (const auto& c : {Case{"flow-control window", 64 * 1024, 4 * 1024 * 1024},
                        Case{"send buffer", 16 * 1024 * 1024, 256 * 1024}}) {
    SCOPED_TRACE(c.name);
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      QuicConfig reader_config;
      reader_config.initial_stream_window = reader_config.max_stream_window = c.window;
      QuicConfig writer_config;
      writer_config.max_stream_send_buffer = c.send_buffer;
      auto setup = listening(ex, reader_config, writer_config);
      CO_ASSERT_OK(setup);
      auto& server = setup->server;
      auto& client = setup->client;
      auto& listener = setup->listener;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto conn = co_await listener->accept();
            CO_ASSERT_OK(conn);
            auto keep = *conn;
            auto in = co_await keep->accept_stream();
            CO_ASSERT_OK(in);
            {
              auto held = std::move(*in);
              std::vector<uint8_t> first(1024);
              (void)co_await read_exact(*held, first);
              (void)co_await held->write_all(base::as_bytes("enough"));
              (void)co_await held->close_write();
            }  // let go of, the upload unread
            co_await testing::sleep_for(std::chrono::seconds(5));
          },
          asio::detached);
      auto conn = co_await client.transport->dial(listen_addr(*listener), server.id());
      CO_ASSERT_OK(conn);
      auto s = co_await (*conn)->open_stream();
      CO_ASSERT_OK(s);
      std::vector<uint8_t> upload(32 * 1024 * 1024, 5);
      auto w = co_await (*s)->write_all(upload);
      CO_ASSERT_TRUE(!w);
      EXPECT_EQ(w.error().kind(), p2p::Errc::reset) << w.error().to_string();
      auto answer = co_await read_all(**s);
      EXPECT_EQ(std::string(answer.begin(), answer.end()), "enough");
      co_await (*conn)->close();
    }, std::chrono::seconds(10));
  }
}

// Who the handshake refuses, and which side finds out.
TEST(QuicTransport, RefusesPeersThatDoNotProveTheirKey) {
  enum class Forger { client, server };
  struct Case {
    const char* name;
    Forger who;
    std::function<base::Result<quic::Certificate>(const Keypair&)> cert;
    std::string alpn;
  };
  const Case cases[] = {
      {"server certificate for another key", Forger::server,
       [](const Keypair& k) { return quic::Certificate::generate_forged(k, Keypair::generate().public_key()); },
       "libp2p"},
      {"client certificate for another key", Forger::client,
       [](const Keypair& k) { return quic::Certificate::generate_forged(k, Keypair::generate().public_key()); },
       "libp2p"},
      {"server certificate without extension", Forger::server,
       [](const Keypair&) { return quic::Certificate::generate_without_extension(); }, "libp2p"},
      {"client certificate without extension", Forger::client,
       [](const Keypair&) { return quic::Certificate::generate_without_extension(); }, "libp2p"},
      {"client offers another ALPN", Forger::client, [](const Keypair& k) { return quic::Certificate::generate(k); },
       "h3"},
      {"server offers another ALPN", Forger::server, [](const Keypair& k) { return quic::Certificate::generate(k); },
       "h3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto honest = make_peer(ex);
      auto forger_key = Keypair::generate();
      auto forger = with_certificate(ex, c.cert(forger_key), c.alpn);
      auto& server = c.who == Forger::server ? forger : honest.transport;
      auto& client = c.who == Forger::server ? honest.transport : forger;
      auto listener = server->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
      CO_ASSERT_OK(listener);
      bool accepted = false;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto conn = co_await (*listener)->accept();
            if (conn) accepted = true;
          },
          asio::detached);
      auto conn = co_await client->dial(listen_addr(**listener), std::nullopt);
      if (conn) {
        // A client completes its side before the server has checked its
        // certificate; the server then closes the connection.
        auto s = co_await (*conn)->open_stream();
        if (s) (void)co_await (*s)->write_all(base::as_bytes("hello"));
        std::vector<uint8_t> buf(8);
        if (s) {
          auto r = co_await (*s)->read_some(buf);
          EXPECT_FALSE(r && *r > 0);
        }
        EXPECT_TRUE(co_await ends_within(*conn, std::chrono::seconds(1)));
        EXPECT_FALSE((*conn)->is_open());
      }
      co_await testing::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(accepted);
      (*listener)->close();
    });
  }
}

TEST(QuicTransport, DialChecksThePeerId) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = listening(ex);
    CO_ASSERT_OK(setup);
    auto conn = co_await setup->client.transport->dial(listen_addr(*setup->listener), PeerId::random());
    CO_ASSERT_TRUE(!conn);
    EXPECT_EQ(conn.error().root_kind(), p2p::Errc::peer_mismatch) << conn.error().to_string();
  });
}

TEST(QuicTransport, DialToSilenceTimesOut) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicConfig config;
    config.handshake_timeout = std::chrono::milliseconds(400);
    auto client = make_peer(ex, config);
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto addr = quic::to_multiaddr(silent.local_endpoint());
    auto started = std::chrono::steady_clock::now();
    auto conn = co_await client.transport->dial(addr, std::nullopt);
    CO_ASSERT_TRUE(!conn);
    EXPECT_EQ(conn.error().root_kind(), p2p::Errc::timeout) << conn.error().to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  });
}

// A dial given up through its abort hook fails with kind "cancelled" without
// waiting for the handshake timeout, and leaves the hook empty.
TEST(QuicTransport, ADialGivenUpEndsAtOnce) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = make_peer(ex);  // the default 10 s handshake timeout
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::function<void()> abort;
    std::optional<base::Result<std::shared_ptr<MuxedConnection>>> result;
    Countdown ended(ex);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      result = co_await client.transport->dial(quic::to_multiaddr(silent.local_endpoint()), std::nullopt, &abort);
      ended.arrive();
    }, asio::detached);
    co_await testing::sleep_for(std::chrono::milliseconds(50));
    CO_ASSERT_TRUE(!result && abort);
    std::exchange(abort, nullptr)();
    co_await ended.wait(std::chrono::seconds(1));
    CO_ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().root_kind(), p2p::Errc::cancelled) << result->error().to_string();
    EXPECT_FALSE(abort);
  }, std::chrono::seconds(5));
}

// Datagrams that are not QUIC (an empty one, short garbage, a long header
// of an unknown version) are dropped and the listener goes on serving.
TEST(QuicTransport, ListenerSurvivesJunkDatagrams) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = listening(ex);
    CO_ASSERT_OK(setup);
    auto& server = setup->server;
    auto& client = setup->client;
    auto& listener = setup->listener;
    asio::ip::udp::socket junk(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    base::Bytes unknown_version(1200, 0);
    unknown_version[0] = 0xc0;
    unknown_version[4] = 0x2a;
    for (const auto& d : {base::Bytes{}, base::Bytes{0x40, 1, 2}, unknown_version})
      junk.send_to(asio::buffer(d), listener->local_endpoint());
    co_await testing::sleep_for(std::chrono::milliseconds(20));
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { (void)co_await listener->accept(); }, asio::detached);
    auto conn = co_await client.transport->dial(listen_addr(*listener), server.id());
    CO_ASSERT_OK(conn);
    co_await (*conn)->close();
  });
}

// A real client's first packet (its Initial with the ClientHello), caught on
// a silent socket; replayed, it starts a handshake that nobody finishes.
asio::awaitable<base::Bytes> capture_initial(asio::any_io_executor ex) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  auto caught = std::make_shared<asio::ip::udp::socket>(ex, asio::ip::udp::endpoint(loopback, 0));
  QuicConfig quick;
  quick.handshake_timeout = std::chrono::milliseconds(300);
  auto client = make_peer(ex, quick).transport;
  asio::co_spawn(ex, [client, caught, addr = quic::to_multiaddr(caught->local_endpoint())]() -> asio::awaitable<void> {
    (void)co_await client->dial(addr, std::nullopt);
  }, asio::detached);
  base::Bytes buf(2048);
  asio::ip::udp::endpoint from;
  auto n = co_await caught->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
  buf.resize(n);
  co_return buf;
}

enum class Answer { none, retry, handshake };

std::ostream& operator<<(std::ostream& os, Answer a) {
  return os << (a == Answer::none ? "none" : a == Answer::retry ? "retry" : "handshake");
}

// What the listener sent back to `socket`: nothing, a Retry (long header,
// type 3), or the packets of a handshake it took on.
Answer answer_to(asio::ip::udp::socket& socket) {
  if (socket.available() == 0) return Answer::none;
  base::Bytes buf(65536);
  auto n = socket.receive(asio::buffer(buf));
  return n > 0 && (buf[0] & 0x80) && ((buf[0] & 0x30) >> 4) == 3 ? Answer::retry : Answer::handshake;
}

// First packets from a crowd of clients that never finish, each from a port
// of its own on the source address of its row: what each is answered, and
// how many handshakes the listener holds afterwards.
TEST(QuicTransport, PendingHandshakesAreBoundedPerSourceAndRetriedWhenBusy) {
  struct Case {
    const char* name;
    size_t max_pending, per_source, retry_after;
    std::vector<const char*> sources;
    std::vector<Answer> expected;
    size_t pending;
  };
  using enum Answer;
  const std::vector<Case> cases = {
      {"one source holds at most its bound, others are served", 16, 2, 100,
       {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2"}, {handshake, handshake, none, handshake}, 3},
      {"a busy listener answers with a Retry and keeps nothing", 16, 8, 2,
       {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.3"}, {handshake, handshake, retry, retry}, 2},
      {"the listener's own bound, without Retry", 2, 8, 100,
       {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, {handshake, handshake, none}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      QuicConfig config;
      config.max_pending_handshakes = c.max_pending;
      config.max_pending_handshakes_per_source = c.per_source;
      config.retry_after_pending_handshakes = c.retry_after;
      auto server = make_peer(ex, config);
      auto listener = server.transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
      CO_ASSERT_OK(listener);
      std::vector<std::unique_ptr<asio::ip::udp::socket>> crowd;
      for (const char* source : c.sources) {
        auto initial = co_await capture_initial(ex);
        crowd.push_back(std::make_unique<asio::ip::udp::socket>(
            ex, asio::ip::udp::endpoint(asio::ip::make_address(source), 0)));
        crowd.back()->send_to(asio::buffer(initial), (*listener)->local_endpoint());
        co_await testing::sleep_for(std::chrono::milliseconds(20));
      }
      co_await testing::sleep_for(std::chrono::milliseconds(100));
      std::vector<Answer> got;
      for (auto& s : crowd) got.push_back(answer_to(*s));
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ((*listener)->pending_handshakes(), c.pending);
    });
  }
}

// Between one client and the listener at `to`: a UDP relay on loopback
// that passes on every packet, but for the client's that `lose` returns
// true for. Closing the socket ends it.
std::shared_ptr<asio::ip::udp::socket> relay_to(asio::any_io_executor ex, asio::ip::udp::endpoint to,
                                                std::function<bool(const base::Bytes&)> lose) {
  auto relay = std::make_shared<asio::ip::udp::socket>(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(ex, [relay, to, lose = std::move(lose)]() -> asio::awaitable<void> {
    base::Bytes buf(65536);
    std::optional<asio::ip::udp::endpoint> client_at;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await relay->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (from == to) {
        if (client_at) relay->send_to(asio::buffer(buf.data(), n), *client_at, 0, ec);
        continue;
      }
      client_at = from;
      if (!lose(base::Bytes(buf.begin(), buf.begin() + static_cast<long>(n))))
        relay->send_to(asio::buffer(buf.data(), n), to, 0, ec);
    }
  }, asio::detached);
  return relay;
}

// A real client reaches a listener that answers everyone with a Retry: it
// comes back with the token, which proves its address, and the handshake
// completes. A token replayed from another port of the same host proves
// nothing: that Initial starts no handshake.
TEST(QuicTransport, AClientThatProvesItsAddressGetsThroughABusyListener) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicConfig config;
    config.retry_after_pending_handshakes = 0;
    auto server = make_peer(ex, config);
    auto listener = server.transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    CO_ASSERT_OK(listener);
    const auto loopback = asio::ip::make_address("127.0.0.1");
    // Between the client and the listener, a relay that keeps a copy of
    // every packet the client sends.
    std::vector<base::Bytes> from_client;
    auto relay = relay_to(ex, (*listener)->local_endpoint(), [&](const base::Bytes& p) {
      from_client.push_back(p);
      return false;
    });
    auto client = make_peer(ex);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { (void)co_await (*listener)->accept(); }, asio::detached);
    auto conn = co_await client.transport->dial(quic::to_multiaddr(relay->local_endpoint()), server.id());
    CO_ASSERT_OK(conn);
    // After the Retry the client sent its Initial again, now with the token.
    auto with_token = std::find_if(from_client.begin(), from_client.end(), [](const base::Bytes& p) {
      ngtcp2_pkt_hd hd;
      return ngtcp2_accept(&hd, p.data(), p.size()) == 0 && hd.token.len > 0;
    });
    CO_ASSERT_TRUE(with_token != from_client.begin() && with_token != from_client.end());

    asio::ip::udp::socket other(ex, asio::ip::udp::endpoint(loopback, 0));
    other.send_to(asio::buffer(*with_token), (*listener)->local_endpoint());
    co_await testing::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ((*listener)->pending_handshakes(), 0u);
    co_await (*conn)->close();
    relay->close();
  });
}

// A client whose Initial with the token is lost, as it is while a busy
// listener has no slot for it, sends it again, backing off: its token is
// still good then, for as long as the client goes on with its handshake.
TEST(QuicTransport, ARetryTokenLastsAsLongAsTheClientsHandshake) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicConfig config;
    config.retry_after_pending_handshakes = 0;
    auto server = make_peer(ex, config);
    auto listener = server.transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    CO_ASSERT_OK(listener);
    // The client's packets with a token are lost for 6 s after its first.
    std::optional<std::chrono::steady_clock::time_point> first;
    size_t lost = 0;
    auto relay = relay_to(ex, (*listener)->local_endpoint(), [&](const base::Bytes& p) {
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, p.data(), p.size()) != 0 || hd.token.len == 0) return false;
      auto now = std::chrono::steady_clock::now();
      if (!first) first = now;
      if (now - *first >= std::chrono::seconds(6)) return false;
      ++lost;
      return true;
    });
    auto client = make_peer(ex);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { (void)co_await (*listener)->accept(); }, asio::detached);
    auto conn = co_await client.transport->dial(quic::to_multiaddr(relay->local_endpoint()), server.id());
    CO_ASSERT_OK(conn);
    EXPECT_GT(lost, 1u);
    co_await (*conn)->close();
    relay->close();
  });
}

// A listener takes on at most `max_pending_handshakes` handshakes at once:
// first packets beyond them get no answer, and once the pending ones time out
// a real peer is served again. The first packets are real clients' Initials,
// caught on silent sockets and replayed from sockets of their own.
TEST(QuicTransport, FirstPacketsBeyondThePendingHandshakesAreDropped) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    QuicConfig config;
    config.max_pending_handshakes = 2;
    // The hard bound itself, with no Retry before it.
    config.retry_after_pending_handshakes = 100;
    config.handshake_timeout = std::chrono::milliseconds(400);
    auto server = make_peer(ex, config);
    auto listener = server.transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    CO_ASSERT_OK(listener);
    const auto loopback = asio::ip::make_address("127.0.0.1");

    struct Replayer {
      std::unique_ptr<asio::ip::udp::socket> socket;
      base::Bytes initial;
    };
    std::vector<Replayer> crowd;
    for (int i = 0; i < 4; ++i) {
      auto initial = co_await capture_initial(ex);
      crowd.push_back({std::make_unique<asio::ip::udp::socket>(ex, asio::ip::udp::endpoint(loopback, 0)), initial});
    }
    for (auto& r : crowd) {
      r.socket->send_to(asio::buffer(r.initial), (*listener)->local_endpoint());
      co_await testing::sleep_for(std::chrono::milliseconds(20));
    }
    co_await testing::sleep_for(std::chrono::milliseconds(100));
    std::vector<bool> answered;
    for (auto& r : crowd) answered.push_back(r.socket->available() > 0);
    EXPECT_EQ(answered, (std::vector<bool>{true, true, false, false}));

    // The crowd never finishes its handshakes; once they time out, a peer that does is served.
    co_await testing::sleep_for(std::chrono::milliseconds(600));
    auto client = make_peer(ex);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { (void)co_await (*listener)->accept(); }, asio::detached);
    auto conn = co_await client.transport->dial(listen_addr(**listener), server.id());
    CO_ASSERT_OK(conn);
    co_await (*conn)->close();
  });
}

// A dial leaves from the socket of a listener that can reach the peer, so
// the address the peer sees it come from is the one we listen at (what
// hole punching through NATs rests on); without such a listener, or when
// asked to, it leaves from an ephemeral port.
TEST(QuicTransport, DialsLeaveFromTheListeningSocket) {
  struct Case {
    const char* name;
    const char* client_listen;  // nullptr: the client does not listen
    bool close_listener_first;
    bool own_socket;
    bool from_listener;
  };
  const Case cases[] = {
      {"loopback listener", "/ip4/127.0.0.1/udp/0/quic-v1", false, false, true},
      {"unspecified listener", "/ip4/0.0.0.0/udp/0/quic-v1", false, false, true},
      {"listener of the other family", "/ip6/::1/udp/0/quic-v1", false, false, false},
      {"closed listener", "/ip4/127.0.0.1/udp/0/quic-v1", true, false, false},
      {"no listener", nullptr, false, false, false},
      {"a socket of its own asked for", "/ip4/127.0.0.1/udp/0/quic-v1", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto setup = listening(ex);
      CO_ASSERT_OK(setup);
      auto& server = setup->server;
      auto& client = setup->client;
      auto& listener = setup->listener;
      std::optional<uint16_t> client_port;
      std::unique_ptr<QuicListener> client_listener;
      if (c.client_listen) {
        auto l = client.transport->listen(*Multiaddr::parse(c.client_listen));
        CO_ASSERT_OK(l);
        client_port = (*l)->local_endpoint().port();
        client_listener = std::move(*l);
        if (c.close_listener_first) client_listener->close();
      }
      std::shared_ptr<MuxedConnection> accepted;
      Countdown accept_ended(ex);
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        auto in = co_await listener->accept();
        if (in) accepted = *in;
        accept_ended.arrive();
      }, asio::detached);
      auto conn = co_await client.transport->dial(listen_addr(*listener), server.id(), nullptr, c.own_socket);
      CO_ASSERT_OK(conn);
      co_await accept_ended.wait(std::chrono::seconds(1));
      CO_ASSERT_TRUE(accepted);
      auto seen = quic::to_endpoint(accepted->remote_addr());
      CO_ASSERT_TRUE(seen);
      EXPECT_EQ(seen->port() == client_port, c.from_listener) << "seen at port " << seen->port();
      co_await (*conn)->close();
    });
  }
}

asio::awaitable<void> serve_echo(std::shared_ptr<MuxedConnection> conn) {
  auto in = co_await conn->accept_stream();
  if (!in) co_return;
  std::vector<std::string> supported{"/echo/1.0.0"};
  if (!co_await multistream::select_inbound(**in, supported)) co_return;
  auto data = co_await read_all(**in);
  (void)co_await (*in)->write_all(data);
  (void)co_await (*in)->close_write();
}

asio::awaitable<base::Result<base::Bytes>> echo(MuxedConnection& conn, const base::Bytes& payload) {
  auto s = co_await conn.open_stream();
  if (!s) co_return std::unexpected(s.error());
  if (auto p = co_await multistream::select_outbound(**s, "/echo/1.0.0"); !p) co_return std::unexpected(p.error());
  if (auto w = co_await (*s)->write_all(payload); !w) co_return std::unexpected(w.error());
  if (auto w = co_await (*s)->close_write(); !w) co_return std::unexpected(w.error());
  co_return co_await read_all(**s);
}

// Two listeners dial each other at once, as both sides of a hole punch do:
// each socket then carries an outbound and an inbound connection to the
// same remote address, told apart by connection id, and each carries its
// own streams. The address each side observed the other at is its listener:
// a third dial there is accepted.
TEST(QuicTransport, ListeningSocketsDialEachOtherAtOnce) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = make_peer(ex);
    auto b = make_peer(ex);
    auto la = a.transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    auto lb = b.transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    CO_ASSERT_OK(la);
    CO_ASSERT_OK(lb);
    std::vector<std::shared_ptr<MuxedConnection>> accepted_by_a, accepted_by_b;
    // What the case waits for next; each dial, accept and echo ends there.
    std::optional<Countdown> step(std::in_place, ex, 4);
    auto accept_loop = [ex, &step](QuicListener& l, std::vector<std::shared_ptr<MuxedConnection>>& into) {
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        for (;;) {
          auto in = co_await l.accept();
          if (!in) co_return;
          into.push_back(*in);
          step->arrive();
          asio::co_spawn(co_await asio::this_coro::executor, serve_echo(*in), asio::detached);
        }
      }, asio::detached);
    };
    accept_loop(**la, accepted_by_a);
    accept_loop(**lb, accepted_by_b);

    std::optional<base::Result<std::shared_ptr<MuxedConnection>>> a_to_b, b_to_a;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      a_to_b = co_await a.transport->dial(listen_addr(**lb), b.id());
      step->arrive();
    }, asio::detached);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      b_to_a = co_await b.transport->dial(listen_addr(**la), a.id());
      step->arrive();
    }, asio::detached);
    co_await step->wait(std::chrono::seconds(3));
    CO_ASSERT_TRUE(a_to_b && b_to_a);
    CO_ASSERT_OK(*a_to_b);
    CO_ASSERT_OK(*b_to_a);
    CO_ASSERT_TRUE(accepted_by_a.size() == 1 && accepted_by_b.size() == 1);
    EXPECT_EQ(accepted_by_a[0]->remote_addr(), (*lb)->local_addr());
    EXPECT_EQ(accepted_by_b[0]->remote_addr(), (*la)->local_addr());

    base::Bytes one(200 * 1000), other(150 * 1000);
    std::iota(one.begin(), one.end(), uint8_t{1});
    std::iota(other.begin(), other.end(), uint8_t{9});
    std::optional<base::Result<base::Bytes>> got_one, got_other;
    step.emplace(ex, 2);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      got_one = co_await echo(***a_to_b, one);
      step->arrive();
    }, asio::detached);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      got_other = co_await echo(***b_to_a, other);
      step->arrive();
    }, asio::detached);
    co_await step->wait(std::chrono::seconds(5));
    CO_ASSERT_TRUE(got_one && got_other);
    CO_ASSERT_OK(*got_one);
    CO_ASSERT_OK(*got_other);
    EXPECT_EQ(**got_one, one);
    EXPECT_EQ(**got_other, other);

    // B dials A where it saw A's connection come from.
    step.emplace(ex, 1);
    auto back = co_await b.transport->dial(accepted_by_b[0]->remote_addr(), a.id());
    CO_ASSERT_OK(back);
    co_await step->wait(std::chrono::seconds(1));
    EXPECT_EQ(accepted_by_a.size(), 2u);
    auto third = co_await echo(**back, one);
    CO_ASSERT_OK(third);
    EXPECT_EQ(*third, one);
    co_await (*back)->close();
    co_await (**a_to_b)->close();
    co_await (**b_to_a)->close();
    (*la)->close();
    (*lb)->close();
    co_await testing::sleep_for(std::chrono::milliseconds(50));
  });
}

TEST(QuicTransport, ListenRefusesOtherAddresses) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto peer = make_peer(ex);
    auto l = peer.transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    CO_ASSERT_TRUE(!l);
    EXPECT_EQ(l.error().root_kind(), p2p::Errc::unsupported);
    auto first = peer.transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    CO_ASSERT_OK(first);
    co_return;
  });
}

// A graceful close that waits for its data to be acknowledged, ended by an
// abort in the turn its deadline expires (the node was busy past the
// deadline, as it is on a machine short of CPU): the deadline's handler,
// already queued then, runs after the close is over and touches nothing of
// it. The server stops answering once connected, so the data stays unacked.
TEST(QuicTransport, CloseEndedInTheTurnItsDeadlineExpires) {
  asio::io_context server_io;
  auto server = make_peer(server_io.get_executor());
  auto listener = server.transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  ASSERT_TRUE(listener);
  std::shared_ptr<MuxedConnection> accepted;  // held, unanswered, once the server stops
  std::thread server_thread;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The server's accept, on its own thread, wakes the case on this one.
    Countdown connected(ex);
    asio::co_spawn(
        server_io,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await (*listener)->accept();
          if (conn) accepted = *conn;
          asio::post(ex, [&connected] { connected.arrive(); });
          server_io.stop();
        },
        asio::detached);
    server_thread = std::thread([&] { server_io.run_for(std::chrono::seconds(20)); });
    // However the case ends, the server's thread ends before what it wakes.
    struct Join {
      asio::io_context& io;
      std::thread& thread;
      ~Join() {
        io.stop();
        thread.join();
      }
    } join{server_io, server_thread};
    auto client = make_peer(ex);
    auto conn = co_await client.transport->dial(listen_addr(**listener), server.id());
    CO_ASSERT_OK(conn);
    CO_ASSERT_TRUE(co_await connected.wait(std::chrono::seconds(5)));
    auto s = co_await (*conn)->open_stream();
    CO_ASSERT_OK(s);
    CO_ASSERT_OK(co_await (*s)->write_all(base::Bytes(1000, 0x5a)));
    Countdown closed(ex);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await (*conn)->close();
          closed.arrive();
        },
        asio::detached);
    co_await testing::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(closed.done());  // waiting for acks that do not come
    // Busy past the close's deadline (2 s), then an abort: the close wakes
    // and ends in the same turn as its deadline's expiry.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    (*conn)->abort();
    EXPECT_TRUE(co_await closed.wait(std::chrono::seconds(1)));
    EXPECT_FALSE((*conn)->is_open());
  });
}

}  // namespace
}  // namespace p2p
