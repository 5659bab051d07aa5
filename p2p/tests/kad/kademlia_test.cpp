/*
 * Runs whole Kademlia nodes in one process and checks lookups, stored values and provider records
 * over real loopback connections. The first tests build a small network around one well-known
 * node, let the nodes explore it, and then ask one node for what another holds. The later ones set
 * a single node against a peer that misbehaves or writes its frames by hand, and check that
 * tables, stores and request counts stay bounded. Everything shares one io_context, which moves
 * only while run_task or run_until drives it.
 */
#include "p2p/kademlia.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "kad/message.hpp"
#include "kad_fixture.hpp"
#include "p2p/error.hpp"
#include "p2p/varint.hpp"

namespace p2p::kad {
namespace {

using testing::KadNode;
using testing::run_task;
using testing::run_until;

// Keys and values are raw bytes; this copies the text without a terminator.
base::Bytes b(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// `n` nodes that each know only node 0 when they start.
std::vector<std::unique_ptr<KadNode>> star(asio::io_context& io, size_t n) {
  // Nodes are held by pointer because their event callbacks capture this: a KadNode must stay
  // where it was built even when the vector grows. Callers declare io first, so the nodes are
  // destroyed before it.
  std::vector<std::unique_ptr<KadNode>> nodes;
  for (size_t i = 0; i < n; ++i) nodes.push_back(std::make_unique<KadNode>(io));
  // Node 0 is told of nobody; the others have to reach it before it can lead them to one another.
  for (size_t i = 1; i < n; ++i) nodes[i]->kad->add_address(nodes[0]->peer(), nodes[0]->addr);
  return nodes;
}

TEST(Kademlia, EveryNodeFindsEveryOtherThroughOneBootstrapNode) {
  asio::io_context io;
  auto nodes = star(io, 12);
  // Each walks once, in turn, so later walkers find a richer network.
  for (size_t i = 1; i < nodes.size(); ++i) {
    // run_task gives an optional around a result: an empty optional means the walk did not end in
    // time, an empty result means it ended with an error.
    auto r = run_task(io, nodes[i]->kad->bootstrap());
    ASSERT_TRUE(r && *r) << (r ? r->error().to_string() : "hung");
  }
  for (size_t i = 1; i < nodes.size(); ++i) {
    // Node 0 is left out as seeker and as target, since the others knew it from the start.
    for (size_t j = 1; j < nodes.size(); ++j) {
      if (i == j) continue;
      auto found = run_task(io, nodes[i]->kad->find_node(nodes[j]->peer()));
      ASSERT_TRUE(found && *found) << i << "->" << j << ": " << (found ? found->error().to_string() : "hung");
      ASSERT_FALSE((*found)->closest.empty());
      // Closeness is the XOR of keys, so a peer is at distance zero from itself and must come
      // first when it is found.
      EXPECT_EQ((*found)->closest.front().id, nodes[j]->peer()) << i << "->" << j;
      EXPECT_GE((*found)->stats.hops, 1u);
      EXPECT_LE((*found)->closest.size(), 20u);
    }
  }
  // Those who answered entered the table, with a RoutingUpdated each.
  EXPECT_GE(nodes[1]->kad->num_peers(), nodes.size() / 2);
  EXPECT_FALSE(nodes[1]->events.empty());
}

TEST(Kademlia, ValuesAndProvidersReachNodesThatNeverMet) {
  asio::io_context io;
  auto nodes = star(io, 6);
  for (size_t i = 1; i < nodes.size(); ++i) ASSERT_TRUE(run_task(io, nodes[i]->kad->bootstrap()));

  Record rec{b("/pellum/greeting"), b("hello")};
  auto put = run_task(io, nodes[1]->kad->put_value(rec));
  ASSERT_TRUE(put && *put) << (put ? put->error().to_string() : "hung");
  EXPECT_GE((*put)->stored, 3u);
  // Node 5 was never given node 1's address by the test, so it depends on what the walks and the
  // put spread.
  auto got = run_task(io, nodes[5]->kad->get_value(rec.key));
  ASSERT_TRUE(got && *got) << (got ? got->error().to_string() : "hung");
  EXPECT_EQ((*got)->record, rec);

  auto missing = run_task(io, nodes[5]->kad->get_value(b("/pellum/nobody")));
  // The lookup has to end by itself, and with not_found rather than another error: peers were
  // there to ask, but none had the record.
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  EXPECT_EQ(missing->error().kind(), p2p::Errc::not_found);

  auto provide = run_task(io, nodes[2]->kad->start_providing(b("content")));
  ASSERT_TRUE(provide && *provide) << (provide ? provide->error().to_string() : "hung");
  auto providers = run_task(io, nodes[4]->kad->get_providers(b("content")));
  ASSERT_TRUE(providers && *providers) << (providers ? providers->error().to_string() : "hung");
  // Several nodes may hold the same announcement, yet the provider must be listed once.
  ASSERT_EQ((*providers)->providers.size(), 1u);
  EXPECT_EQ((*providers)->providers[0].id, nodes[2]->peer());
  EXPECT_FALSE((*providers)->providers[0].addrs.empty());
}

TEST(Kademlia, QueriesWithoutPeersFailAtOnce) {
  asio::io_context io;
  KadNode alone(io);
  auto r = run_task(io, alone.kad->find_node(PeerId::random()));
  // The outer check fails on a hang, the next one on a lookup that claims success with an empty
  // table.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), p2p::Errc::no_peers);
}

// Answers every FIND_NODE with as many made-up peers as a message may hold,
// at addresses where nobody listens.
class FloodingServer : public ProtocolHandler {
 public:
  std::vector<std::string> protocols() const override { return {std::string(kProtocol)}; }
  // Streams are served on this executor, so the handler must be registered with a swarm before one
  // arrives.
  void on_registered(Swarm& s) override { ex = s.executor(); }
  void on_inbound_stream(const ConnectionPtr&, NegotiatedStream ns) override {
    // The stream is passed as a parameter and not captured: parameters live in the coroutine's
    // frame, while captures would go with the temporary lambda at the first suspension. One
    // request is answered for each stream, which is then closed for writing.
    asio::co_spawn(
        ex,
        [](std::unique_ptr<Stream> s) -> asio::awaitable<void> {
          auto body = co_await read_length_prefixed(*s, 1 << 16);
          if (!body) co_return;
          auto req = Message::decode(*body);
          Message m;
          m.type = MessageType::FindNode;
          // A request that does not decode is still answered, with an empty key.
          m.key = req ? req->key : base::Bytes{};
          for (size_t i = 0; i < kMaxPeersPerMessage; ++i)
            m.closer_peers.push_back({PeerId::random(), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}, {}});
          auto wire = m.encode();
          (void)co_await write_length_prefixed(*s, wire);
          (void)co_await s->close_write();
        }(std::move(ns.stream)),
        asio::detached);
  }
  asio::any_io_executor ex;
};

TEST(Kademlia, APeerNamingThousandsOfPeersChangesNoTable) {
  asio::io_context io;
  auto sw = Swarm::create(io.get_executor(), Keypair::generate(), {},
                          [](SwarmEvent) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(sw);
  auto flooder = std::make_shared<FloodingServer>();
  (*sw)->add_handler(flooder);
  (*sw)->add_handler(std::make_shared<testing::KeepAlive>());
  ASSERT_TRUE((*sw)->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
  // The listen address appears only after io has run, and front() below needs it to be there.
  run_until(io, [&] { return !(*sw)->listen_addresses().empty(); });

  auto config = KadNode::quiet();
  // Shorter than the 3000 ms of quiet(), so that peers which never answer hold up the three
  // lookups less.
  config.request_timeout = std::chrono::milliseconds(1000);
  KadNode victim(io, config);
  victim.kad->add_address((*sw)->local_peer_id(), (*sw)->listen_addresses().front());
  for (int i = 0; i < 3; ++i) {
    auto r = run_task(io, victim.kad->find_node(PeerId::random()));
    ASSERT_TRUE(r) << "the query must end";
    // The flooder answered; the peers it named were tried and failed.
    ASSERT_TRUE(*r) << r->error().to_string();
    // Named peers that could not be reached do not count as found, which leaves the flooder alone.
    EXPECT_EQ((*r)->closest.size(), 1u);
    // The bound is 161 requests, whatever number of peers the answers name.
    EXPECT_LE((*r)->stats.requests, 8u * 20u + 1u);
  }
  // Being named is not enough to enter the table; the one entry is the flooder added above.
  EXPECT_EQ(victim.kad->num_peers(), 1u);
  (*sw)->shutdown();
}

TEST(Kademlia, InboundRequestsAreBounded) {
  asio::io_context io;
  auto config = KadNode::quiet();
  // Small enough that the ten puts below run past it.
  config.store.max_records = 4;
  KadNode server(io, config);
  // A bare swarm that keeps its connection: the requests are written by hand.
  auto client = Swarm::create(io.get_executor(), Keypair::generate(), {},
                              [](SwarmEvent) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(client);
  (*client)->add_handler(std::make_shared<testing::KeepAlive>());

  // Writes raw frames on a kad stream and returns what came back.
  auto exchange = [&](base::Bytes frame) -> asio::awaitable<base::Result<base::Bytes>> {
    // This coroutine reaches its captures through the lambda object, so exchange must outlive each
    // call.
    auto d = (*client)->dial(DialOpts::address(server.addr.with(Component::p2p(server.peer()))));
    if (!d) co_return base::fail(d.error().to_error());
    // dial returns before the connection is up, so this polls for it, for about two seconds at
    // most (200 times 10 ms).
    for (int i = 0; i < 200 && (*client)->connections_to(server.peer()).empty(); ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    auto conns = (*client)->connections_to(server.peer());
    if (conns.empty()) co_return base::fail("not connected");
    std::vector<std::string> protos(1, std::string(kProtocol));
    // Each frame gets a stream of its own, so one the server has ended does not spoil the next
    // exchange.
    auto s = co_await conns.front()->open_stream(std::move(protos));
    if (!s) co_return std::unexpected(s.error());
    if (auto st = co_await s->stream->write_all(frame); !st) co_return std::unexpected(st.error());
    co_return co_await read_length_prefixed(*s->stream, 1 << 20);
  };

  // A length prefix past the limit ends the stream unanswered.
  base::Bytes huge;
  // The prefix announces one byte more than allowed, but just 64 bytes follow: it is the announced
  // length that is tested.
  varint::encode(config.max_message_size + 1, huge);
  huge.resize(huge.size() + 64, 0);
  auto r = run_task(io, exchange(huge));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  // PUT_VALUE of ever new keys: the store stops at its bound.
  for (int i = 0; i < 10; ++i) {
    Message put;
    put.type = MessageType::PutValue;
    put.key = b("/k/" + std::to_string(i));
    put.record = Record{put.key, b("v")};
    base::Bytes frame;
    auto body = put.encode();
    // The frame is built by hand as exchange writes bytes untouched: a varint with the body's
    // length, then the body.
    varint::encode(body.size(), frame);
    frame.insert(frame.end(), body.begin(), body.end());
    auto echo = run_task(io, exchange(frame));
    ASSERT_TRUE(echo);
    // Puts 0 to 3 fill the store and are echoed; 4 to 9 bring new keys to a full store and get no
    // answer.
    EXPECT_EQ(echo->has_value(), i < 4) << i;
  }
  EXPECT_EQ(server.kad->num_records(), 4u);
  (*client)->shutdown();
}

}  // namespace
}  // namespace p2p::kad
