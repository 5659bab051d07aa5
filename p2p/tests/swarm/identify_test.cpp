#include "p2p/identify.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  EXPECT_EQ(other.error().root_kind(), "peer_mismatch");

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

}  // namespace
}  // namespace p2p
