#include "p2p/identify.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/error.hpp"
#include "p2p/peer_record.hpp"
#include "swarm/swarm_fixture.hpp"

namespace p2p {
namespace {

IdentifyMessage message_for(const Keypair& kp) {
  IdentifyMessage m;
  m.protocol_version = "/pellum/identify/1.0.0";
  m.agent_version = "test/1";
  m.public_key = kp.public_key().to_protobuf();
  m.listen_addrs.push_back(Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")->to_bytes());
  m.listen_addrs.push_back(base::Bytes{0xff, 0xff});  // not an address: left out
  m.protocols = {"/ipfs/ping/1.0.0", "/pellum/bilateral/1.0.0"};
  m.observed_addr = Multiaddr::parse("/ip4/10.0.0.1/tcp/5555")->to_bytes();
  return m;
}

TEST(IdentifyMessage, RoundTripsAndSkipsUnknownFields) {
  auto kp = Keypair::generate();
  auto m = message_for(kp);
  auto wire = m.encode();
  // Fields from newer versions (a varint field 9, a bytes field 10) are skipped.
  for (uint8_t b : {0x48, 0x01, 0x52, 0x02, 0xaa, 0xbb}) wire.push_back(b);
  auto back = IdentifyMessage::decode(wire);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->protocol_version, m.protocol_version);
  EXPECT_EQ(back->agent_version, m.agent_version);
  EXPECT_EQ(back->public_key, m.public_key);
  EXPECT_EQ(back->listen_addrs, m.listen_addrs);
  EXPECT_EQ(back->protocols, m.protocols);
  EXPECT_EQ(back->observed_addr, m.observed_addr);
}

TEST(IdentifyMessage, MalformedInputIsAnError) {
  const std::vector<base::Bytes> cases = {
      {0x0a},                    // key, no length
      {0x0a, 0x05, 0x01},        // length past the end
      {0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},  // 11-byte varint
      {0x0b, 0x00},              // wire type 3 (groups)
      {0x02, 0x00},              // field 0
      {0x09, 0x01, 0x02},        // truncated fixed64
      {0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // varint past 64 bits
      {0x2a, 0x83, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7e, 0x61, 0x62, 0x63},  // length past 64 bits
      {0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},  // length of 2^64 - 1
      {0x0c},                    // wire type 4 (group end)
      {0x0e, 0x00},              // wire type 6
      {0x0f, 0x00},              // wire type 7
  };
  for (const auto& c : cases) EXPECT_FALSE(IdentifyMessage::decode(c)) << base::to_hex(c);
}

// Only info signed off by the key the connection authenticated counts.
TEST(Identify, RefusesInfoWhoseKeyIsNotTheConnectionsPeer) {
  auto kp = Keypair::generate();
  auto peer = PeerId::from_public_key(kp.public_key());
  auto good = Identify::check(message_for(kp), peer, nullptr);
  ASSERT_TRUE(good) << good.error().to_string();
  EXPECT_EQ(good->listen_addrs.size(), 1u);
  EXPECT_EQ(good->protocols.size(), 2u);
  ASSERT_TRUE(good->observed_addr);

  auto other = Identify::check(message_for(Keypair::generate()), peer, nullptr);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().root_kind(), p2p::Errc::peer_mismatch);

  auto garbage = message_for(kp);
  garbage.public_key = base::Bytes{1, 2, 3};
  EXPECT_FALSE(Identify::check(garbage, peer, nullptr));
}

// A push carries only what changed; the rest stays as last received.
TEST(Identify, PushKeepsFieldsItLeavesOut) {
  auto kp = Keypair::generate();
  auto peer = PeerId::from_public_key(kp.public_key());
  auto first = Identify::check(message_for(kp), peer, nullptr);
  ASSERT_TRUE(first);
  IdentifyMessage push;
  push.listen_addrs.push_back(Multiaddr::parse("/ip4/127.0.0.1/tcp/4002")->to_bytes());
  auto merged = Identify::check(push, peer, &*first);
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(merged->agent_version, "test/1");
  EXPECT_EQ(merged->protocols, first->protocols);
  ASSERT_EQ(merged->listen_addrs.size(), 1u);
  EXPECT_EQ(merged->listen_addrs[0].to_string(), "/ip4/127.0.0.1/tcp/4002");
}

// The side answering an identify ends the stream with its FIN and leaves it
// to the asking side to end its own: a reset after the message (a dropped
// stream) makes peers that read the message late, as js-libp2p does after
// its protocol negotiation, lose it.
TEST(Identify, AnswerEndsWithFinNotReset) {
  using namespace std::chrono_literals;
  asio::io_context io;
  p2p::testing::NodeOptions opts;
  opts.keep_alive = true;
  p2p::testing::TestNode a(io, opts);
  auto addr = a.listen(io);
  // The asking side: a bare swarm that reads the answer late, by hand.
  auto sw = Swarm::create(io.get_executor(), Keypair::generate(), SwarmConfig{},
                          [](SwarmEvent) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(sw);
  auto& asker = **sw;
  asker.add_handler(std::make_shared<p2p::testing::KeepAlive>());
  ASSERT_TRUE(asker.dial(DialOpts::address(addr)));
  ASSERT_TRUE(p2p::testing::run_until(io, [&] { return asker.is_connected(a.peer()); }));

  bool done = false;
  base::Result<base::Bytes> message = base::fail("not read");
  base::Result<size_t> after = base::fail("not read");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = asker.connections_to(a.peer()).front();
        std::vector<std::string> protos;
        protos.emplace_back(kIdentifyProtocol);
        auto opened = co_await conn->open_stream(std::move(protos));
        if (opened) {
          asio::steady_timer late(io, 200ms);
          co_await late.async_wait(asio::use_awaitable);
          message = co_await read_length_prefixed(*opened->stream, kMaxIdentifyMessageSize);
          base::Bytes rest(16);
          after = co_await opened->stream->read_some(rest);
          (void)co_await opened->stream->close_write();
        }
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(p2p::testing::run_until(io, [&] { return done; }));
  ASSERT_TRUE(message) << message.error().to_string();
  auto decoded = IdentifyMessage::decode(*message);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->protocol_version, "/pellum/identify/1.0.0");
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(*after, 0u);  // end of stream, not a reset
  EXPECT_TRUE(p2p::testing::wait_for<IdentifySent>(io, a));
  asker.shutdown();
}


// A peer that pushes without pause (many at once, then one after another)
// has one push handled at a time and a few in a row; the rest are reset
// unread. Each push it makes after waiting its turn is taken until the
// burst is used up.
TEST(Identify, PushesAreTakenOneAtATimeAndAFewInARow) {
  asio::io_context io;
  p2p::testing::NodeOptions opts;
  opts.keep_alive = true;
  p2p::testing::TestNode a(io, opts);
  auto addr = a.listen(io);
  auto kp = Keypair::generate();
  auto sw = Swarm::create(io.get_executor(), kp, SwarmConfig{},
                          [](SwarmEvent) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(sw);
  auto& pusher = **sw;
  pusher.add_handler(std::make_shared<p2p::testing::KeepAlive>());
  ASSERT_TRUE(pusher.dial(DialOpts::address(addr)));
  ASSERT_TRUE(p2p::testing::run_until(io, [&] { return pusher.is_connected(a.peer()); }));
  auto conn = pusher.connections_to(a.peer()).front();

  auto push = message_for(kp);
  push.agent_version = std::string(7000, 'v');
  auto body = push.encode();
  size_t taken = 0, refused = 0, finished = 0;
  // One push: true when it was read (the other side ends the stream), false when reset.
  auto one = [&]() -> asio::awaitable<void> {
    std::vector<std::string> protos;
    protos.emplace_back(kIdentifyPushProtocol);
    auto opened = co_await conn->open_stream(std::move(protos));
    bool ok = false;
    if (opened) {
      auto& s = *opened->stream;
      if (co_await write_length_prefixed(s, body) && co_await s.close_write()) {
        base::Bytes rest(16);
        auto n = co_await s.read_some(rest);
        ok = n && *n == 0;
      }
    }
    ++(ok ? taken : refused);
    ++finished;
  };
  constexpr size_t kAtOnce = 32, kInTurn = 16;
  for (size_t i = 0; i < kAtOnce; ++i) asio::co_spawn(io, one, asio::detached);
  ASSERT_TRUE(p2p::testing::run_until(io, [&] { return finished == kAtOnce; }));
  EXPECT_GE(taken, 1u);
  EXPECT_LT(taken, kAtOnce / 2);
  bool in_turn_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (size_t i = 0; i < kInTurn; ++i) co_await one();
        in_turn_done = true;
      },
      asio::detached);
  ASSERT_TRUE(p2p::testing::run_until(io, [&] { return in_turn_done; }));
  p2p::testing::run_for(io, std::chrono::milliseconds(100));
  size_t burst = IdentifyConfig{}.push_burst;
  EXPECT_GE(taken, burst);  // pushes waiting their turn get through
  EXPECT_LE(taken, burst + 1);  // (+1: the bucket refills while the test runs)
  EXPECT_EQ(taken + refused, kAtOnce + kInTurn);
  size_t received = 0;
  while (a.take<IdentifyReceived>([&](const IdentifyReceived& e) { return e.peer_id == pusher.local_peer_id(); }))
    ++received;
  EXPECT_EQ(received, taken);
  pusher.shutdown();
}

// A peer record counts only when its signature verifies and it is the
// connection's peer's own; anything else is dropped while the rest of the
// message still applies.
TEST(Identify, KeepsOnlyTheConnectionPeersVerifiedRecord) {
  auto kp = Keypair::generate();
  auto peer = PeerId::from_public_key(kp.public_key());
  auto stranger = Keypair::generate();
  const std::vector<Multiaddr> addrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")};
  auto own = PeerRecord{peer, 7, addrs}.seal(kp);
  auto forged = own;
  forged.back() ^= 0x01;  // the signature is the envelope's last field
  auto altered = own;
  const auto addr_bytes = addrs[0].to_bytes();
  auto at = std::search(altered.begin(), altered.end(), addr_bytes.begin(), addr_bytes.end());
  ASSERT_NE(at, altered.end());
  at[addr_bytes.size() - 1] ^= 0x01;  // another port, same signature
  struct Case {
    const char* name;
    base::Bytes record;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"own record", own, true},
      {"signature flipped", forged, false},
      {"address altered", altered, false},
      {"another peer's valid record", PeerRecord{PeerId::from_public_key(stranger.public_key()), 7, addrs}.seal(stranger),
       false},
      {"names us, signed by another key", PeerRecord{peer, 7, addrs}.seal(stranger), false},
      {"not an envelope", base::Bytes{0x0a, 0x05, 0x01}, false},
  };
  for (const auto& c : cases) {
    auto m = message_for(kp);
    m.signed_peer_record = c.record;
    auto info = Identify::check(m, peer, nullptr);
    ASSERT_TRUE(info) << c.name << ": " << info.error().to_string();
    EXPECT_EQ(info->agent_version, "test/1") << c.name;
    EXPECT_EQ(info->listen_addrs.size(), 1u) << c.name;
    EXPECT_EQ(info->signed_peer_record.has_value(), c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(*info->signed_peer_record, own) << c.name;
    }

    // A push with this record: a bad one leaves the record held before.
    auto older = message_for(kp);
    older.signed_peer_record = PeerRecord{peer, 3, {}}.seal(kp);
    auto first = Identify::check(older, peer, nullptr);
    ASSERT_TRUE(first && first->signed_peer_record);
    IdentifyMessage push;
    push.signed_peer_record = c.record;
    auto merged = Identify::check(push, peer, &*first);
    ASSERT_TRUE(merged) << c.name;
    EXPECT_EQ(*merged->signed_peer_record, c.kept ? own : *older.signed_peer_record) << c.name;
  }
}

// Two of our swarms exchange their records through identify; a new listen
// address is pushed in a newer record.
TEST(Identify, SwarmsExchangeSignedPeerRecords) {
  asio::io_context io;
  p2p::testing::NodeOptions opts;
  opts.keep_alive = true;
  p2p::testing::TestNode a(io, opts);
  p2p::testing::TestNode b(io, opts);
  auto a_addr = a.listen(io);
  b.listen(io);
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(a_addr)));

  auto record_at = [&](p2p::testing::TestNode& at, p2p::testing::TestNode& from) -> std::optional<PeerRecord> {
    auto got = p2p::testing::wait_for<IdentifyReceived>(io, at, [&](const IdentifyReceived& e) {
      return e.peer_id == from.peer() && e.info.signed_peer_record;
    });
    if (!got) return std::nullopt;
    auto rec = PeerRecord::open(*got->info.signed_peer_record);
    if (!rec) return std::nullopt;
    return *rec;
  };
  auto of_b = record_at(a, b);
  ASSERT_TRUE(of_b);
  EXPECT_EQ(of_b->peer_id, b.peer());
  EXPECT_EQ(of_b->addresses, b.swarm->listen_addresses());
  auto of_a = record_at(b, a);
  ASSERT_TRUE(of_a);
  EXPECT_EQ(of_a->peer_id, a.peer());
  EXPECT_EQ(of_a->addresses, a.swarm->listen_addresses());
  ASSERT_NE(a.identify->info(b.peer()), nullptr);
  EXPECT_TRUE(a.identify->info(b.peer())->signed_peer_record);

  b.listen(io);  // a second address: b pushes a newer record
  auto pushed = record_at(a, b);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->addresses.size(), 2u);
  EXPECT_EQ(pushed->addresses, b.swarm->listen_addresses());
  EXPECT_GT(pushed->seq, of_b->seq);
  b.swarm->shutdown();
  a.swarm->shutdown();
}

}  // namespace
}  // namespace p2p
