#include "core/log_shares.hpp"

#include <gtest/gtest.h>

#include <string>

namespace node {
namespace {

using Over = LogShares::Over;
constexpr uint64_t kNone = LogShareLimits::kNone;

AgentId sender_n(uint32_t n) {
  AgentId id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

// A source's room: its share, shrunk in proportion to what the others
// filled of the day; whole while nobody else needs the room.
TEST(LogShares, RoomIsAShareOfWhatOthersLeft) {
  const struct {
    const char* name;
    uint64_t share, others, day, room;
  } cases[] = {
      {"alone: the whole share", 2'500, 0, 8'000, 2'500},
      {"others filled half: half the share", 2'500, 4'000, 8'000, 1'250},
      {"others filled a quarter", 1'000, 2'000, 8'000, 750},
      {"others filled the day: none", 2'500, 8'000, 8'000, 0},
      {"others past the day (own records): none", 2'500, 9'000, 8'000, 0},
      {"no day bound: the share", 2'500, 1'000'000, kNone, 2'500},
      {"no share", kNone, 7'000, 8'000, kNone},
      // The product does not wrap at the largest values.
      {"largest share and day", kNone - 1, (kNone - 1) / 2, kNone - 1, (kNone - 1) - (kNone - 1) / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogShares::room(c.share, c.others, c.day), c.room);
  }
}

// At the defaults' proportions, one forwarding peer bringing a busy mesh's
// whole day (100 agents, an envelope a second each, 240-byte records) has it
// all written; sources flooding from n addresses fill n*s/(1+(n-1)*s) of
// the day and no more, so the day keeps room for a newcomer.
TEST(LogShares, OneBusyPeerLogsAWholeMeshDayAndFloodsLeaveRoom) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // Scaled down by 2^12 so the loop stays short: records of 240 bytes for a
  // day of 2 GiB / 4096.
  constexpr uint64_t kScale = 4096;
  const LogShareLimits limits{.day_bytes = 8 * kGiB / kScale,
                              .sender_bytes = 256 * kGiB / 1024 / kScale,
                              .peer_bytes = 5 * kGiB / 2 / kScale,
                              .address_bytes = 5 * kGiB / 2 / kScale};
  {
    LogShares shares(limits);
    const p2p::PeerId peer = p2p::PeerId::random();
    const auto address = boost::asio::ip::make_address("192.0.2.1");
    const uint64_t records = 100ull * 86'400 / kScale;
    for (uint64_t i = 0; i < records; ++i) {
      ASSERT_EQ(shares.take(sender_n(static_cast<uint32_t>(i % 100)), peer, address, 240), Over::none) << i;
    }
  }
  const struct {
    int addresses;
    double filled;  // of the day, once every address is at its room
  } floods[] = {{1, 0.3125}, {4, 0.645}, {8, 0.784}, {32, 0.938}};
  for (const auto& f : floods) {
    SCOPED_TRACE(f.addresses);
    // A fixed key, whose address buckets for these hosts are all apart (a
    // shared bucket would count two hosts as one).
    LogShares shares(limits, LogShares::Key{7});
    std::vector<boost::asio::ip::address> hosts;
    for (int a = 0; a < f.addresses; ++a) {
      hosts.push_back(boost::asio::ip::make_address_v4(0xC6336400u + static_cast<uint32_t>(a)));
    }
    // Round after round of 60 KB records from fresh senders and peers, until
    // none fits anywhere.
    uint32_t n = 1;
    for (bool any = true; any;) {
      any = false;
      for (const auto& h : hosts) any |= shares.take(sender_n(n++), p2p::PeerId::random(), h, 600) == Over::none;
    }
    const double filled = static_cast<double>(shares.used()) / static_cast<double>(limits.day_bytes);
    EXPECT_NEAR(filled, f.filled, 0.02);
    EXPECT_EQ(shares.take(sender_n(n), p2p::PeerId::random(), boost::asio::ip::make_address("203.0.113.9"), 600),
              Over::none)
        << "a newcomer from another address still has room";
  }
}

// One sender stops at its share; a peer's senders together stop at the
// peer's; the day stops at its bound. A refusal counts nothing. Another
// sender and another peer still have room past a full share.
TEST(LogShares, EachShareStopsItsSourceAndNoOther) {
  const p2p::PeerId flooder = p2p::PeerId::random();
  const p2p::PeerId honest = p2p::PeerId::random();
  LogShares shares(LogShareLimits{.day_bytes = 10'000, .sender_bytes = 1'000, .peer_bytes = 3'000});

  // One sender alone: its whole share of 1000 bytes, then refused.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(shares.take(sender_n(1), flooder, {}, 100), Over::none);
  EXPECT_EQ(shares.take(sender_n(1), flooder, {}, 1), Over::sender);
  EXPECT_EQ(shares.used(), 1'000u) << "a refusal counts nothing";
  // Minted senders through the same peer: stopped by the peer's share.
  uint32_t minted = 100;
  while (shares.take(sender_n(minted), flooder, {}, 500) == Over::none) ++minted;
  EXPECT_EQ(shares.used(), 3'000u);
  EXPECT_EQ(shares.take(sender_n(minted + 1), flooder, {}, 1), Over::peer);
  // The honest newcomer through its own peer has room: 3000 of the day are
  // others', so its sender's share is 1000 * 7000 / 10000.
  EXPECT_EQ(shares.take(sender_n(2), honest, {}, 700), Over::none);
  EXPECT_EQ(shares.take(sender_n(2), honest, {}, 1), Over::sender);
  EXPECT_EQ(shares.take(sender_n(1), honest, {}, 1), Over::sender) << "a sender's share holds through any peer";

  // The day's bound, with shares large enough not to bind.
  LogShares day(LogShareLimits{.day_bytes = 10'000});
  for (uint32_t i = 0; i < 99; ++i) ASSERT_EQ(day.take(sender_n(i), p2p::PeerId::random(), {}, 100), Over::none);
  EXPECT_EQ(day.take(sender_n(200), p2p::PeerId::random(), {}, 101), Over::day);
  EXPECT_EQ(day.take(sender_n(200), p2p::PeerId::random(), {}, 100), Over::none);
  EXPECT_EQ(LogShares::option_of(Over::day), "--log-day-max");
  // What the node sends is counted whatever the bounds.
  day.add_own(500);
  EXPECT_EQ(day.used(), 10'500u);

  // A new day starts every share anew.
  shares.start_day(0);
  EXPECT_EQ(shares.take(sender_n(1), flooder, {}, 1'000), Over::none);
  EXPECT_EQ(shares.take(sender_n(1), flooder, {}, 1), Over::sender);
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
      ASSERT_EQ(shares.take(sender_n(n++), p2p::PeerId::random(), make_address(c.flooder), 1'000), Over::none);
    }
    ASSERT_EQ(shares.take(sender_n(n++), p2p::PeerId::random(), make_address(c.same_host), 500), Over::none);
    EXPECT_EQ(shares.take(sender_n(n++), p2p::PeerId::random(), make_address(c.same_host), 1), Over::address);
    EXPECT_EQ(shares.take(sender_n(n++), p2p::PeerId::random(), make_address(c.other_host), 1'000), Over::none);
    EXPECT_EQ(shares.take(sender_n(n++), p2p::PeerId::random(), std::nullopt, 1'000), Over::none);
  }
}

// A record larger than a whole share never fits, and the bound's arithmetic
// does not wrap near the largest values.
TEST(LogShares, BoundsDoNotWrap) {
  LogShares unbounded;
  EXPECT_EQ(unbounded.take(sender_n(1), p2p::PeerId::random(), {}, kNone), Over::none);
  EXPECT_EQ(unbounded.take(sender_n(1), p2p::PeerId::random(), {}, 1), Over::day) << "a full day is named first";
  LogShares small(LogShareLimits{.sender_bytes = 10});
  EXPECT_EQ(small.take(sender_n(1), p2p::PeerId::random(), {}, 11), Over::sender);
  EXPECT_EQ(small.take(sender_n(1), p2p::PeerId::random(), {}, 10), Over::none);
}

}  // namespace
}  // namespace node
