// The DCUtR handler answering a round that a peer leads over a relayed
// connection of ours, with the peer's side written by hand.
#include "p2p/dcutr.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "dcutr/message.hpp"
#include "p2p/error.hpp"
#include "p2p/testing/pipe.hpp"
#include "swarm/swarm_fixture.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

// A relayed connection we dialled: all the handler asks of it.
class RelayedConnection : public ConnectionHandle {
 public:
  explicit RelayedConnection(PeerId peer)
      : peer_(std::move(peer)),
        point_{DialerEndpoint{Multiaddr::parse("/ip4/127.0.0.1/tcp/1/p2p/" + PeerId::random().to_string() +
                                               "/p2p-circuit/p2p/" + peer_.to_string())
                                  .value()}} {}
  ConnectionId id() const override { return ConnectionId{77}; }
  const PeerId& peer_id() const override { return peer_; }
  const ConnectedPoint& endpoint() const override { return point_; }
  bool is_closed() const override { return false; }
  asio::awaitable<base::Result<NegotiatedStream>> open_stream(std::vector<std::string>, StreamOptions) override {
    co_return base::fail("no streams in this test");
  }
  void keep_alive_changed() override {}
  void close() override {}

 private:
  PeerId peer_;
  ConnectedPoint point_;
};

// The leading peer's half of a round: CONNECT with `addrs`, our CONNECT, SYNC.
// True when our CONNECT came back.
asio::awaitable<bool> lead_round(Stream& s, std::vector<Multiaddr> addrs) {
  dcutr::HolePunch connect{dcutr::HolePunch::Type::Connect, std::move(addrs)};
  auto wire = connect.encode();
  if (!co_await write_length_prefixed(s, wire)) co_return false;
  if (!co_await read_length_prefixed(s, dcutr::kMaxMessageSize)) co_return false;
  dcutr::HolePunch sync{dcutr::HolePunch::Type::Sync, {}};
  auto sync_wire = sync.encode();
  (void)co_await write_length_prefixed(s, sync_wire);
  (void)co_await s.close_write();
  co_return true;
}

TEST(Dcutr, AddressesNamingThisHostAreNotDialled) {
  // Each reaches a listener on 127.0.0.1 when dialled.
  const char* forms[] = {"/ip4/127.0.0.1/tcp/{}", "/ip4/0.0.0.0/tcp/{}", "/ip6/::ffff:127.0.0.1/tcp/{}",
                         "/ip6/::ffff:0.0.0.0/tcp/{}"};
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    asio::io_context io;
    testing::TestNode node(io);
    std::optional<DcutrEvent> outcome;
    DcutrConfig config;
    config.round_timeout = 500ms;
    auto dcutr = std::make_shared<Dcutr>(config, node.identify, [&](DcutrEvent e) -> asio::awaitable<void> {
      outcome = std::move(e);
      co_return;
    });
    node.swarm->add_handler(dcutr);

    asio::ip::tcp::acceptor local(io, {asio::ip::make_address("127.0.0.1"), 0});
    bool reached = false;
    local.async_accept([&](const boost::system::error_code& ec, asio::ip::tcp::socket) { reached = !ec; });
    auto addr = Multiaddr::parse(fmt::format(fmt::runtime(form), local.local_endpoint().port()));
    ASSERT_TRUE(addr) << addr.error().to_string();

    auto conn = std::make_shared<RelayedConnection>(PeerId::random());
    auto [ours, theirs] = testing::make_pipe(io.get_executor());
    dcutr->on_inbound_stream(conn, NegotiatedStream{std::move(ours), std::string(kDcutrProtocol)});
    asio::co_spawn(io, lead_round(*theirs, {*addr}), asio::detached);
    ASSERT_TRUE(testing::run_until(io, [&] { return outcome.has_value(); }));
    ASSERT_FALSE(outcome->result);
    EXPECT_EQ(outcome->result.error().kind(), p2p::Errc::timeout) << outcome->result.error().to_string();
    testing::run_for(io, 100ms);
    EXPECT_FALSE(reached);
    dcutr->shutdown();
  }
}

// What AutoNAT confirmed is offered first, and only what a peer could dial:
// no relayed, loopback or unspecified address, no repeats.
TEST(Dcutr, ConfirmedAddressesAreOfferedFirst) {
  struct Case {
    std::vector<const char*> confirmed;
    std::vector<const char*> offered;
  };
  const Case cases[] = {
      {{"/ip4/11.1.0.2/udp/4001/quic-v1"}, {"/ip4/11.1.0.2/udp/4001/quic-v1"}},
      {{"/ip4/11.1.0.2/udp/4001/quic-v1/p2p/12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv",
        "/ip4/11.1.0.2/udp/4001/quic-v1", "/ip4/11.1.0.2/tcp/4001"},
       {"/ip4/11.1.0.2/udp/4001/quic-v1", "/ip4/11.1.0.2/tcp/4001"}},
      {{"/ip4/127.0.0.1/udp/4001/quic-v1", "/ip4/0.0.0.0/tcp/4001",
        "/ip4/11.3.0.2/tcp/4001/p2p/12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv/p2p-circuit"},
       {}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    testing::TestNode node(io);
    auto dcutr = std::make_shared<Dcutr>(DcutrConfig{}, node.identify, [](DcutrEvent) -> asio::awaitable<void> { co_return; });
    node.swarm->add_handler(dcutr);
    std::vector<Multiaddr> confirmed, want;
    for (const char* a : c.confirmed) confirmed.push_back(*Multiaddr::parse(a));
    for (const char* a : c.offered) want.push_back(*Multiaddr::parse(a));
    dcutr->set_confirmed_addresses([confirmed] { return confirmed; });
    EXPECT_EQ(dcutr->offered_addresses(), want);
  }
}

// The leader gives a round up after its own wait and starts the next at
// once, while we still wait for the old one to connect: the new round is
// answered and takes over (each round comes out as an event), so the
// leader's retries are real rounds, not streams reset on arrival.
TEST(Dcutr, TheLeadersNextRoundTakesOver) {
  asio::io_context io;
  testing::TestNode node(io);
  std::vector<DcutrEvent> events;
  DcutrConfig config;
  config.round_timeout = 1500ms;
  auto dcutr = std::make_shared<Dcutr>(config, node.identify, [&](DcutrEvent e) -> asio::awaitable<void> {
    events.push_back(std::move(e));
    co_return;
  });
  node.swarm->add_handler(dcutr);
  auto conn = std::make_shared<RelayedConnection>(PeerId::random());
  // Nothing to dial (this host's own address): each round only waits.
  const auto nowhere = *Multiaddr::parse("/ip4/127.0.0.1/tcp/9");
  std::vector<std::optional<bool>> answered(3);
  std::vector<std::unique_ptr<Stream>> keep;
  for (size_t i = 0; i < answered.size(); ++i) {
    auto [ours, theirs] = testing::make_pipe(io.get_executor());
    dcutr->on_inbound_stream(conn, NegotiatedStream{std::move(ours), std::string(kDcutrProtocol)});
    asio::co_spawn(io, [&answered, &nowhere, i, s = theirs.get()]() -> asio::awaitable<void> {
      std::vector<Multiaddr> addrs(1, nowhere);
      answered[i] = co_await lead_round(*s, std::move(addrs));
    }, asio::detached);
    keep.push_back(std::move(theirs));
    ASSERT_TRUE(testing::run_until(io, [&] { return answered[i].has_value(); }));
    // A round past its exchange, as the leader's next one comes.
    testing::run_for(io, 100ms);
  }
  EXPECT_EQ(answered, (std::vector<std::optional<bool>>{true, true, true}));
  ASSERT_TRUE(testing::run_until(io, [&] { return events.size() == 3; }, 5s));
  for (const auto& e : events) {
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().kind(), p2p::Errc::timeout) << e.result.error().to_string();
  }
  // Only the last round waited its whole time.
  EXPECT_EQ(events[2].result.error().message(), "dcutr: no direct connection came up");
  dcutr->shutdown();
}

}  // namespace
}  // namespace p2p
