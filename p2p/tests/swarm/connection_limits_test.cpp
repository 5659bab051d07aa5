// The swarm's limits against hostile peers, over real loopback TCP and QUIC:
// raw sockets from chosen source addresses (127.0.0.0/8 is all loopback) and
// bare QUIC transports stand for the crowd, our own swarms for the peers that
// behave.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "p2p/quic.hpp"
#include "swarm/swarm_fixture.hpp"
#include "p2p/error.hpp"

namespace p2p::testing {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

tcp::endpoint endpoint_of(const Multiaddr& addr) {
  auto text = addr.without_peer_id().to_string();  // /ip4/127.0.0.1/tcp/PORT
  auto port = static_cast<uint16_t>(std::stoi(text.substr(text.rfind('/') + 1)));
  return {asio::ip::make_address("127.0.0.1"), port};
}

// A raw TCP connection from `source` that sends nothing unless told.
struct RawConn {
  RawConn(asio::io_context& io, const std::string& source, const tcp::endpoint& to) : socket(io) {
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(source), 0});
    socket.connect(to);
  }
  // Whether the swarm closed or reset it within `wait`; what it sends first
  // (its multistream header) is read past.
  bool closed_by_swarm(asio::io_context& io, std::chrono::milliseconds wait) {
    bool done = false, closed = false;
    std::array<uint8_t, 256> buf{};
    std::function<void()> next = [&] {
      socket.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t) {
        if (ec) {
          done = true;
          closed = ec != asio::error::operation_aborted;
          return;
        }
        next();
      });
    };
    next();
    run_until(io, [&] { return done; }, wait);
    if (!done) {
      socket.cancel();
      run_until(io, [&] { return done; }, 1s);
    }
    return closed;
  }
  tcp::socket socket;
};

struct ConnCase {
  const char* name;
  ConnectionLimits limits;
  std::vector<std::string> sources;  // one connection from each, in order
  std::vector<bool> refused;         // which of them the swarm closes at once (or for a newcomer)
  uint64_t LimitCounters::*counter;
};

TEST(ConnectionLimits, InboundConnectionsBeyondALimitAreClosedAtOnce) {
  auto limits = [](auto set) {
    ConnectionLimits l;
    set(l);
    return l;
  };
  std::vector<ConnCase> cases = {
      {"per IP address", limits([](auto& l) { l.max_inbound_per_ip = 2; }),
       {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.2"},
       {false, false, false, true},
       &LimitCounters::inbound_per_ip},
      {"in total", limits([](auto& l) { l.max_inbound = 3; }),
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"},
       {false, false, false, true, true},
       &LimitCounters::inbound},
      // Not the newcomer: the upgrade that has waited longest gives way.
      {"upgrading at once", limits([](auto& l) { l.max_upgrading = 2; }),
       {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
       {true, false, false},
       &LimitCounters::upgrading},
      {"sockets of the swarm", limits([](auto& l) { l.max_sockets = 1; }),
       {"127.0.0.2", "127.0.0.3"},
       {false, true},
       &LimitCounters::sockets},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    NodeOptions opts;
    opts.swarm.limits = c.limits;
    opts.swarm.upgrade_timeout = 2s;
    TestNode a(io, opts);
    auto to = endpoint_of(a.listen(io));
    std::vector<std::unique_ptr<RawConn>> conns;
    for (const auto& src : c.sources) {
      conns.push_back(std::make_unique<RawConn>(io, src, to));
      run_for(io, 20ms);  // accepted in this order
    }
    uint64_t expected_refusals = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
      EXPECT_EQ(conns[i]->closed_by_swarm(io, 200ms), c.refused[i]) << "connection " << i;
      expected_refusals += c.refused[i];
    }
    EXPECT_EQ(a.swarm->limit_counters().*c.counter, expected_refusals);

    // Places are given back: with the crowd gone, a peer connects.
    conns.clear();
    run_for(io, 50ms);
    TestNode b(io);
    ASSERT_TRUE(b.swarm->dial(DialOpts::address(a.listen(io, "/ip4/127.0.0.1/tcp/0"))));
    EXPECT_TRUE(wait_for<ConnectionEstablished>(io, b, {}, 5s));
  }
}

// A QUIC connection from a bare transport (no swarm behind it): it does the
// handshake and nothing else.
struct RawQuic {
  RawQuic(asio::io_context& io, const Multiaddr& to, const PeerId& peer)
      : transport(*QuicTransport::create(io.get_executor(), Keypair::generate())) {
    asio::co_spawn(
        io,
        [this, to, peer]() -> asio::awaitable<void> {
          auto c = co_await transport->dial(to, peer);
          if (c) conn = *c;
          dialled = true;
        },
        asio::detached);
    run_until(io, [&] { return dialled; }, 5s);
  }
  // Whether the swarm closed it within `wait`.
  bool closed_by_swarm(asio::io_context& io, std::chrono::milliseconds wait) {
    if (!conn) return false;
    run_until(io, [&] { return !conn->is_open(); }, wait);
    return !conn->is_open();
  }
  std::shared_ptr<QuicTransport> transport;
  std::shared_ptr<MuxedConnection> conn;
  bool dialled = false;
};

struct MixedCase {
  const char* name;
  ConnectionLimits limits;
  std::vector<std::string> transports;  // one connection from 127.0.0.1 over each, in order
  std::vector<bool> refused;            // which of them the swarm closes at once
  uint64_t LimitCounters::*counter;
};

TEST(ConnectionLimits, QuicConnectionsCountAgainstTheSameLimitsAsTcpOnes) {
  auto limits = [](auto set) {
    ConnectionLimits l;
    set(l);
    return l;
  };
  std::vector<MixedCase> cases = {
      {"QUIC, per IP address", limits([](auto& l) { l.max_inbound_per_ip = 2; }),
       {"quic", "quic", "quic"},
       {false, false, true},
       &LimitCounters::inbound_per_ip},
      {"QUIC, in total", limits([](auto& l) { l.max_inbound = 2; }),
       {"quic", "quic", "quic", "quic"},
       {false, false, true, true},
       &LimitCounters::inbound},
      {"TCP first, then QUIC, per IP address", limits([](auto& l) { l.max_inbound_per_ip = 2; }),
       {"tcp", "quic", "quic"},
       {false, false, true},
       &LimitCounters::inbound_per_ip},
      {"QUIC first, then TCP, in total", limits([](auto& l) { l.max_inbound = 2; }),
       {"quic", "tcp", "tcp"},
       {false, false, true},
       &LimitCounters::inbound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    NodeOptions opts;
    opts.keep_alive = true;
    opts.swarm.limits = c.limits;
    opts.swarm.upgrade_timeout = 2s;
    TestNode a(io, opts);
    auto tcp_to = endpoint_of(a.listen(io));
    auto quic_addr = a.listen(io, "/ip4/127.0.0.1/udp/0/quic-v1");
    std::vector<std::unique_ptr<RawConn>> tcp_conns;
    std::vector<std::unique_ptr<RawQuic>> quic_conns;
    std::vector<std::function<bool()>> closed;
    for (const auto& t : c.transports) {
      if (t == "tcp") {
        auto* raw = tcp_conns.emplace_back(std::make_unique<RawConn>(io, "127.0.0.1", tcp_to)).get();
        closed.push_back([&io, raw] { return raw->closed_by_swarm(io, 300ms); });
      } else {
        auto* raw = quic_conns.emplace_back(std::make_unique<RawQuic>(io, quic_addr, a.peer())).get();
        ASSERT_TRUE(raw->conn) << "the QUIC handshake itself completes";
        closed.push_back([&io, raw] { return raw->closed_by_swarm(io, 300ms); });
      }
      run_for(io, 20ms);  // admitted in this order
    }
    uint64_t expected_refusals = 0;
    for (size_t i = 0; i < closed.size(); ++i) {
      EXPECT_EQ(closed[i](), c.refused[i]) << "connection " << i << " over " << c.transports[i];
      expected_refusals += c.refused[i];
    }
    EXPECT_EQ(a.swarm->limit_counters().*c.counter, expected_refusals);

    // Places are given back: with the crowd gone, a peer connects over QUIC.
    tcp_conns.clear();
    quic_conns.clear();
    run_for(io, 100ms);
    TestNode b(io);
    ASSERT_TRUE(b.swarm->dial(DialOpts::address(quic_addr)));
    EXPECT_TRUE(wait_for<ConnectionEstablished>(io, b, {}, 5s));
  }
}

// What a raw connection sends before it stalls: nothing, or the multistream
// header and a proposal of Noise, which the swarm accepts (its upgrade has
// come one step further).
const std::string kNoiseProposal = "\x13/multistream/1.0.0\n\x07/noise\n";

struct EvictionCase {
  const char* name;
  std::vector<bool> proposes;  // one connection each, in order: whether it proposes Noise
  std::vector<bool> cut_off;   // which of them the swarm closes for those after them
};

// Stalled upgrades fill every slot: each newcomer takes the place of the
// one that has come least far, of those the one waiting longest, so a peer
// that goes through its upgrade gets in, and keeps its connection.
TEST(ConnectionLimits, ANewcomerTakesThePlaceOfTheUpgradeThatCameLeastFar) {
  std::vector<EvictionCase> cases = {
      {"all silent: the oldest goes", {false, false, false, false}, {true, true, false, false}},
      {"a silent one goes before an older one that proposed", {true, false, false}, {false, true, false}},
      {"the newest silent one stays while older ones go", {true, false, false, false}, {false, true, true, false}},
      {"all proposed: the oldest goes", {true, true, true}, {true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    NodeOptions opts;
    opts.keep_alive = true;
    opts.swarm.limits.max_upgrading = 2;
    TestNode a(io, opts);
    auto to = endpoint_of(a.listen(io));
    std::vector<std::unique_ptr<RawConn>> conns;
    for (size_t i = 0; i < c.proposes.size(); ++i) {
      conns.push_back(std::make_unique<RawConn>(io, fmt::format("127.0.1.{}", i + 1), to));
      if (c.proposes[i]) asio::write(conns.back()->socket, asio::buffer(kNoiseProposal));
      run_for(io, 50ms);  // accepted (and the proposal taken) in this order
    }
    for (size_t i = 0; i < conns.size(); ++i)
      EXPECT_EQ(conns[i]->closed_by_swarm(io, 200ms), c.cut_off[i]) << "connection " << i;
    EXPECT_EQ(a.swarm->limit_counters().upgrading, static_cast<uint64_t>(std::count(c.cut_off.begin(), c.cut_off.end(), true)));

    // Every slot is held by a stall: a peer still connects, and two more
    // stalls after it take their slots from the stalls, not from it.
    TestNode b(io, opts);
    ASSERT_TRUE(b.swarm->dial(DialOpts::address(a.listen(io, "/ip4/127.0.0.1/tcp/0"))));
    ASSERT_TRUE(wait_for<ConnectionEstablished>(io, b, {}, 5s));
    for (int i = 0; i < 2; ++i) {
      conns.push_back(std::make_unique<RawConn>(io, fmt::format("127.0.2.{}", i + 1), to));
      run_for(io, 50ms);
    }
    run_for(io, 200ms);
    EXPECT_TRUE(b.swarm->is_connected(a.peer()));
    EXPECT_FALSE(b.take<ConnectionClosed>());
  }
}

// A connection that says nothing is let go after the first step's time, long
// before the whole upgrade's; one that proposed Noise in time is not.
TEST(ConnectionLimits, AConnectionThatSaysNothingIsClosedEarly) {
  asio::io_context io;
  TestNode a(io);
  auto to = endpoint_of(a.listen(io));
  RawConn silent(io, "127.0.0.2", to), proposing(io, "127.0.0.3", to);
  asio::write(proposing.socket, asio::buffer(kNoiseProposal));
  auto started = std::chrono::steady_clock::now();
  auto err = wait_for<IncomingConnectionError>(io, a, {}, 6s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->error.root_kind(), p2p::Errc::timeout) << err->error.to_string();
  EXPECT_NE(err->error.to_string().find("no security protocol agreed within"), std::string::npos)
      << err->error.to_string();
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 2500ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(silent.closed_by_swarm(io, 500ms));
  EXPECT_FALSE(proposing.closed_by_swarm(io, 500ms));
}

TEST(ConnectionLimits, TheWholeUpgradeHasOneDeadline) {
  // A peer that trickles the multistream header a byte at a time never gets
  // stuck in one read long enough for a per-read timeout: only the deadline
  // of the whole upgrade ends it.
  asio::io_context io;
  NodeOptions opts;
  opts.swarm.upgrade_timeout = 300ms;
  TestNode a(io, opts);
  auto to = endpoint_of(a.listen(io));
  RawConn raw(io, "127.0.0.2", to);
  const std::string header = "\x13/multistream/1.0.0\n";
  auto started = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        for (char ch : header) {
          auto [ec, n] = co_await asio::async_write(raw.socket, asio::buffer(&ch, 1), asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          t.expires_after(100ms);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
  auto err = wait_for<IncomingConnectionError>(io, a, {}, 3s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->error.root_kind(), p2p::Errc::timeout) << err->error.to_string();
  EXPECT_TRUE(raw.closed_by_swarm(io, 500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

// Holds every inbound stream of a protocol open, unread.
class Hold : public ProtocolHandler {
 public:
  std::vector<std::string> protocols() const override { return {"/test/hold/1.0.0"}; }
  void on_inbound_stream(const ConnectionPtr&, NegotiatedStream ns) override { held.push_back(std::move(ns.stream)); }
  std::vector<std::unique_ptr<Stream>> held;
};

struct StreamCase {
  const char* name;
  const char* listen;
  size_t per_connection;
  size_t per_peer;
  uint64_t LimitCounters::*counter;
};

TEST(ConnectionLimits, StreamsBeyondALimitAreRefusedInboundAndOutbound) {
  constexpr const char* kTcp = "/ip4/127.0.0.1/tcp/0";
  constexpr const char* kQuic = "/ip4/127.0.0.1/udp/0/quic-v1";
  for (const auto& c : std::vector<StreamCase>{
           {"per connection", kTcp, 6, 512, &LimitCounters::streams_per_connection},
           {"per peer", kTcp, 64, 6, &LimitCounters::streams_per_peer},
           {"per connection, over QUIC", kQuic, 6, 512, &LimitCounters::streams_per_connection},
           {"per peer, over QUIC", kQuic, 64, 6, &LimitCounters::streams_per_peer}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    NodeOptions limited;
    limited.keep_alive = true;
    limited.swarm.limits.max_streams_per_connection = c.per_connection;
    limited.swarm.limits.max_streams_per_peer = c.per_peer;
    // Bounds how long an open waits for QUIC stream credit.
    limited.swarm.upgrade_timeout = 1s;
    NodeOptions open;
    open.keep_alive = true;
    open.swarm.upgrade_timeout = 1s;
    TestNode a(io, limited), b(io, open);
    auto hold_a = std::make_shared<Hold>(), hold_b = std::make_shared<Hold>();
    // Handlers are added before listening or dialling.
    a.swarm->add_handler(hold_a);
    b.swarm->add_handler(hold_b);
    auto addr = a.listen(io, c.listen);
    ASSERT_TRUE(b.swarm->dial(DialOpts::address(addr)));
    ASSERT_TRUE(wait_for<ConnectionEstablished>(io, b));
    ASSERT_TRUE(wait_for<ConnectionEstablished>(io, a));
    run_for(io, 200ms);  // identify's streams come and go

    // B opens more streams than A allows: A resets those past its limit.
    auto open_many = [&](TestNode& from, const PeerId& to, size_t n, size_t& ok, size_t& limit_errors) {
      auto conn = from.swarm->connections_to(to).front();
      std::vector<std::unique_ptr<Stream>> kept;
      size_t done = 0;
      for (size_t i = 0; i < n; ++i) {
        asio::co_spawn(
            io,
            [&, conn]() -> asio::awaitable<void> {
              std::vector<std::string> protos{"/test/hold/1.0.0"};
              auto s = co_await conn->open_stream(protos);
              if (s) {
                // multistream-select completes lazily: a reset stream shows on the first exchange.
                uint8_t byte = 1;
                auto w = co_await s->stream->write_all(std::span(&byte, 1));
                if (w) {
                  ++ok;
                  kept.push_back(std::move(s->stream));
                }
              } else if (s.error().kind() == p2p::Errc::limit) {
                ++limit_errors;
              }
              ++done;
            },
            asio::detached);
      }
      run_until(io, [&] { return done == n; }, 5s);
      run_for(io, 100ms);
      return kept;
    };
    size_t ok = 0, limit_errors = 0;
    const size_t limit = std::min(c.per_connection, c.per_peer);
    auto kept_b = open_many(b, a.peer(), limit + 4, ok, limit_errors);
    run_for(io, 200ms);
    EXPECT_LE(hold_a->held.size(), limit);
    EXPECT_GE(a.swarm->limit_counters().*c.counter, 4u);

    // A itself stops at its limit when opening streams, without asking B.
    hold_a->held.clear();
    kept_b.clear();
    run_for(io, 200ms);
    ok = 0;
    limit_errors = 0;
    auto kept_a = open_many(a, b.peer(), limit + 3, ok, limit_errors);
    EXPECT_LE(ok, limit);
    EXPECT_GE(limit_errors, 3u);
    EXPECT_EQ(hold_b->held.size(), ok);
  }
}

TEST(ConnectionLimits, WritesPastTheQueuedBytesWaitAndAllArrive) {
  asio::io_context io;
  NodeOptions opts;
  opts.keep_alive = true;
  opts.swarm.limits.max_queued_bytes_per_connection = 64 * 1024;
  TestNode a(io, opts), b(io, opts);
  auto hold = std::make_shared<Hold>();
  a.swarm->add_handler(hold);
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(a.listen(io))));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(io, b));
  auto conn = b.swarm->connections_to(a.peer()).front();
  constexpr size_t kWriters = 8, kSize = 48 * 1024;
  size_t written = 0;
  for (size_t i = 0; i < kWriters; ++i) {
    asio::co_spawn(
        io,
        [&, conn]() -> asio::awaitable<void> {
          std::vector<std::string> protos{"/test/hold/1.0.0"};
          auto s = co_await conn->open_stream(protos);
          if (!s) co_return;
          std::vector<uint8_t> data(kSize, 7);
          if (co_await s->stream->write_all(data)) ++written;
          co_await s->stream->close_write();
        },
        asio::detached);
  }
  ASSERT_TRUE(run_until(io, [&] { return written == kWriters; }, 10s));
  EXPECT_GE(b.swarm->limit_counters().queued_bytes, 1u);
  // Everything arrived: each held stream reads to its end.
  ASSERT_TRUE(run_until(io, [&] { return hold->held.size() == kWriters; }, 5s));
  size_t total = 0;
  size_t finished = 0;
  for (auto& s : hold->held) {
    asio::co_spawn(
        io,
        [&, st = s.get()]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(4096);
          for (;;) {
            auto n = co_await st->read_some(buf);
            if (!n || *n == 0) break;
            total += *n;
          }
          ++finished;
        },
        asio::detached);
  }
  ASSERT_TRUE(run_until(io, [&] { return finished == kWriters; }, 5s));
  EXPECT_EQ(total, kWriters * kSize);
}

TEST(ConnectionLimits, InformativeEventsPastTheBoundAreDropped) {
  asio::io_context io;
  // A sink that never takes an event until told to: the swarm's events wait in its outbox.
  bool release = false;
  std::vector<SwarmEvent> got;
  SwarmConfig cfg;
  cfg.limits.max_pending_events = 3;
  cfg.upgrade_timeout = 2s;
  auto sw = Swarm::create(io.get_executor(), Keypair::generate(), cfg, [&](SwarmEvent e) -> asio::awaitable<void> {
    asio::steady_timer t(io);
    while (!release) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    got.push_back(std::move(e));
  });
  ASSERT_TRUE(sw);
  auto& swarm = **sw;
  ASSERT_TRUE(swarm.listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
  ASSERT_TRUE(run_until(io, [&] { return !swarm.listen_addresses().empty(); }));
  auto to = endpoint_of(swarm.listen_addresses().front());
  // Garbage: each fails its upgrade and makes one IncomingConnectionError.
  for (int i = 0; i < 10; ++i) {
    RawConn raw(io, "127.0.0." + std::to_string(2 + i), to);
    asio::write(raw.socket, asio::buffer(std::string("\x06hello\n")));  // not the multistream header
    raw.closed_by_swarm(io, 1s);
  }
  EXPECT_GE(swarm.limit_counters().dropped_events, 1u);
  release = true;
  run_for(io, 300ms);
  size_t errors = 0;
  for (const auto& e : got) errors += std::holds_alternative<IncomingConnectionError>(e);
  EXPECT_LE(errors, 4u);  // the one the sink held, and the bound
  EXPECT_EQ(errors + swarm.limit_counters().dropped_events, 10u);
}

size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ConnectionLimits, AcceptOutOfDescriptorsBacksOffReportsOnceAndRecovers) {
  asio::io_context io;
  TestNode a(io);
  auto to = endpoint_of(a.listen(io));
  // Connections wait in the listen queue while the process has no descriptor to accept them with.
  std::vector<std::unique_ptr<RawConn>> waiting;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int i = 0; i < 4; ++i) waiting.push_back(std::make_unique<RawConn>(io, "127.0.0.2", to));
  rlimit tight = saved;
  tight.rlim_cur = open_fds();  // counts the directory's own descriptor: none left over
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  run_for(io, 500ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(a.count<ListenerError>(), 1u);  // one burst, one report
  // Accepting again, on the same listener: a peer connects behind the waiting ones.
  TestNode b(io);
  auto addr = Multiaddr::parse(fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", to.port(), a.peer()));
  ASSERT_TRUE(addr);
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(*addr)));
  EXPECT_TRUE(wait_for<ConnectionEstablished>(io, b, {}, 5s));
}

TEST(ConnectionLimits, OpenFileLimitIsRaisedToTheHardLimitAndShared) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(open_file_limit(), low.rlim_cur);
  auto raised = raise_open_file_limit();
  ASSERT_TRUE(raised) << raised.error().to_string();
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(*raised, saved.rlim_max);
  }
  EXPECT_EQ(open_file_limit(), *raised);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  // The swarm's share leaves a reserve: a quarter, and never less than 64.
  struct Case {
    size_t limit, budget;
  };
  for (auto c : {Case{256, 192}, Case{1024, 768}, Case{100, 36}, Case{64, 0}, Case{1048576, 786432}})
    EXPECT_EQ(socket_budget(c.limit), c.budget) << c.limit;
}

}  // namespace
}  // namespace p2p::testing
