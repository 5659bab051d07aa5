#include "core/log_shares.hpp"

#include <gtest/gtest.h>

#include <string>

namespace node {
namespace {

using Over = LogShares::Over;

AgentId sender_n(uint32_t n) {
  AgentId id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

// One sender stops at its share; a peer's senders together stop at the
// peer's; the day stops at its bound. Each refusal counts nothing, and only
// the first of a share today is marked first. Another sender and another
// peer still have room past a full share.
TEST(LogShares, EachShareStopsItsSourceAndNoOther) {
  const p2p::PeerId flooder = p2p::PeerId::random();
  const p2p::PeerId honest = p2p::PeerId::random();
  LogShares shares(LogShareLimits{.day_bytes = 10'000, .sender_bytes = 1'000, .peer_bytes = 3'000});

  // One sender: 1000 bytes, then refused.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(shares.take(sender_n(1), flooder, {}, 100).over, Over::none);
  auto v = shares.take(sender_n(1), flooder, {}, 1);
  EXPECT_EQ(v.over, Over::sender);
  EXPECT_TRUE(v.first);
  EXPECT_FALSE(shares.take(sender_n(1), flooder, {}, 1).first) << "said once a day";
  EXPECT_EQ(shares.used(), 1'000u) << "a refusal counts nothing";
  // Minted senders through the same peer: stopped by the peer's share.
  uint32_t minted = 100;
  while (shares.take(sender_n(minted), flooder, {}, 500).over == Over::none) ++minted;
  EXPECT_EQ(shares.used(), 3'000u);
  EXPECT_EQ(shares.take(sender_n(minted + 1), flooder, {}, 1).over, Over::peer);
  // The honest newcomer through its own peer has room.
  EXPECT_EQ(shares.take(sender_n(2), honest, {}, 900).over, Over::none);
  EXPECT_EQ(shares.take(sender_n(1), honest, {}, 1).over, Over::sender) << "a sender's share holds through any peer";

  // The day's bound.
  const p2p::PeerId others[] = {p2p::PeerId::random(), p2p::PeerId::random()};
  uint32_t n = 1'000;
  for (const auto& peer : others) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(shares.take(sender_n(n++), peer, {}, 1'000).over, Over::none);
  }
  EXPECT_EQ(shares.used(), 10'000u - 100);
  v = shares.take(sender_n(n++), p2p::PeerId::random(), {}, 101);
  EXPECT_EQ(v.over, Over::day);
  EXPECT_TRUE(v.first);
  EXPECT_NE(shares.describe(v.over, sender_n(0), honest, {}).find("--log-day-max"), std::string::npos);
  // What the node sends is logged whatever the bounds.
  shares.add_own(500);
  EXPECT_EQ(shares.used(), 10'400u);

  // A new day starts every share anew.
  shares.start_day(0);
  EXPECT_EQ(shares.take(sender_n(1), flooder, {}, 1'000).over, Over::none);
  v = shares.take(sender_n(1), flooder, {}, 1);
  EXPECT_EQ(v.over, Over::sender);
  EXPECT_TRUE(v.first) << "said again on the new day";
}

// Fresh peer ids from one host are stopped together by the address's share
// (an IPv6 host by its /64); another host still has room, and so does a peer
// whose address the node does not know (through a relay).
TEST(LogShares, PeersOfOneAddressShareOneShare) {
  using boost::asio::ip::make_address;
  LogShares shares(LogShareLimits{.peer_bytes = 1'000, .address_bytes = 2'500});
  const struct {
    const char* name;
    const char* flooder;
    const char* same_host;
    const char* other_host;
  } cases[] = {
      {"IPv4", "192.0.2.7", "192.0.2.7", "192.0.2.8"},
      {"IPv6 by its /64", "2001:db8:1:2::7", "2001:db8:1:2:ffff::9", "2001:db8:1:3::7"},
  };
  uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shares.start_day(0);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(shares.take(sender_n(n++), p2p::PeerId::random(), make_address(c.flooder), 1'000).over, Over::none);
    }
    ASSERT_EQ(shares.take(sender_n(n++), p2p::PeerId::random(), make_address(c.same_host), 500).over, Over::none);
    auto v = shares.take(sender_n(n++), p2p::PeerId::random(), make_address(c.same_host), 1);
    EXPECT_EQ(v.over, Over::address);
    EXPECT_TRUE(v.first);
    EXPECT_NE(shares.describe(v.over, sender_n(0), p2p::PeerId::random(), make_address(c.same_host)).find("--log-address-share"),
              std::string::npos);
    EXPECT_EQ(shares.take(sender_n(n++), p2p::PeerId::random(), make_address(c.other_host), 1'000).over, Over::none);
    EXPECT_EQ(shares.take(sender_n(n++), p2p::PeerId::random(), std::nullopt, 1'000).over, Over::none);
  }
}

// A record larger than a whole share never fits, and the bound's arithmetic
// does not wrap near the largest values.
TEST(LogShares, BoundsDoNotWrap) {
  LogShares unbounded;
  EXPECT_EQ(unbounded.take(sender_n(1), p2p::PeerId::random(), {}, LogShareLimits::kNone).over, Over::none);
  EXPECT_EQ(unbounded.take(sender_n(1), p2p::PeerId::random(), {}, 1).over, Over::sender);
  LogShares small(LogShareLimits{.sender_bytes = 10});
  EXPECT_EQ(small.take(sender_n(1), p2p::PeerId::random(), {}, 11).over, Over::sender);
  EXPECT_EQ(small.take(sender_n(1), p2p::PeerId::random(), {}, 10).over, Over::none);
}

}  // namespace
}  // namespace node
