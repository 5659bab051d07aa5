// Our Kademlia against a hostile peer: one that answers every lookup with
// made-up peers at addresses of its choosing, and one that floods our
// record and provider stores. These run only in a private network
// namespace (the kad_hostile_netns test, which also makes 10/8, 11/8 and
// 192.168/16 local there): the dials they count go to every address the
// hostile peer names, and 11.22.33.44 stands in for a public address.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <functional>
#include <set>

#include "dial_counter.hpp"
#include "kad/message.hpp"
#include "kad_fixture.hpp"
#include "p2p/error.hpp"

namespace p2p::kad {
namespace {

using testing::DialCounter;
using testing::KadNode;
using testing::run_task;
using testing::run_until;
using asio::ip::tcp;

base::Bytes key_bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
Multiaddr addr_of(const std::string& s) { return *Multiaddr::parse(s); }

bool in_private_netns() { return std::getenv("PELLUM_NETNS") != nullptr; }

// Answers every request with `peers` made-up peers; the n-th peer it ever
// made up gets the addresses `addresses_of(n)`.
class HostileServer : public ProtocolHandler {
 public:
  HostileServer(size_t peers, std::function<std::vector<Multiaddr>(size_t)> addresses_of)
      : peers_(peers), addresses_of_(std::move(addresses_of)) {}
  std::vector<std::string> protocols() const override { return {std::string(kProtocol)}; }
  void on_registered(Swarm& s) override { ex_ = s.executor(); }
  void on_inbound_stream(const ConnectionPtr&, NegotiatedStream ns) override {
    asio::co_spawn(ex_, serve(std::move(ns.stream)), asio::detached);
  }
  size_t made_up = 0;

 private:
  asio::awaitable<void> serve(std::unique_ptr<Stream> s) {
    while (auto body = co_await read_length_prefixed(*s, 1 << 16)) {
      auto req = Message::decode(*body);
      if (!req) co_return;
      Message m;
      m.type = req->type;
      m.key = req->key;
      for (size_t i = 0; i < peers_; ++i) m.closer_peers.push_back({PeerId::random(), addresses_of_(made_up++), {}});
      auto wire = m.encode();
      if (!co_await write_length_prefixed(*s, wire)) co_return;
    }
  }
  size_t peers_;
  std::function<std::vector<Multiaddr>(size_t)> addresses_of_;
  asio::any_io_executor ex_;
};

struct Hostile {
  Hostile(asio::io_context& io, size_t peers, std::function<std::vector<Multiaddr>(size_t)> addresses_of,
          const std::string& listen) {
    auto sw = Swarm::create(io.get_executor(), Keypair::generate(), testing::NodeOptions().swarm,
                            [](SwarmEvent) -> asio::awaitable<void> { co_return; });
    if (!sw) throw std::runtime_error(sw.error().report());
    swarm = std::move(*sw);
    server = std::make_shared<HostileServer>(peers, std::move(addresses_of));
    swarm->add_handler(server);
    swarm->add_handler(std::make_shared<testing::KeepAlive>());
    if (auto l = swarm->listen_on(addr_of(listen)); !l) throw std::runtime_error(l.error().report());
    run_until(io, [&] { return !swarm->listen_addresses().empty(); });
    if (swarm->listen_addresses().empty()) throw std::runtime_error("the hostile peer cannot listen on " + listen);
  }
  ~Hostile() { swarm->shutdown(); }
  std::unique_ptr<Swarm> swarm;
  std::shared_ptr<HostileServer> server;
};

// The made-up peer an address was made for: its 2nd and 3rd octets.
size_t peer_of(const asio::ip::address_v4& a) { return a.to_bytes()[1] * 256u + a.to_bytes()[2]; }
std::string octets(size_t n) { return std::to_string(n / 256) + "." + std::to_string(n % 256); }

// A peer on loopback names 20 made-up peers an answer, each at an
// unspecified address and then at 59 loopback ones, all where we count.
// It may name loopback addresses (that is how local meshes work), but we
// dial only the first two of each peer, never the unspecified one, and
// only so many peers a lookup.
TEST(KadHostilePeer, AnswersFromALocalPeerSteerFewDials) {
  if (!in_private_netns()) GTEST_SKIP() << "runs only in a private network namespace (kad_hostile_netns)";
  asio::io_context io;
  DialCounter counter(io), unspecified(io);
  Hostile hostile(io, 20, [&](size_t n) {
    std::vector<Multiaddr> out{addr_of("/ip4/0.0.0.0/tcp/" + std::to_string(unspecified.port()))};
    for (int j = 1; j < 60; ++j)
      out.push_back(addr_of("/ip4/127." + octets(n) + "." + std::to_string(j) + "/tcp/" + std::to_string(counter.port())));
    return out;
  }, "/ip4/127.0.0.1/tcp/0");

  auto config = KadNode::quiet();
  config.request_timeout = std::chrono::milliseconds(2000);
  config.max_dials_per_query = 8;
  KadNode victim(io, config);
  victim.kad->add_address(hostile.swarm->local_peer_id(), hostile.swarm->listen_addresses().front());

  auto r = run_task(io, victim.kad->find_node(PeerId::random()));
  ASSERT_TRUE(r) << "the lookup must end";
  ASSERT_TRUE(*r) << r->error().to_string();
  // The hostile peer itself, then 7 of the 20 it named; the rest unasked.
  EXPECT_LE((*r)->stats.dials, 8u);
  EXPECT_GE((*r)->stats.skipped, 20u - 7u);
  EXPECT_TRUE(unspecified.hits.empty()) << unspecified.hits.size() << " dials to the unspecified address";
  std::set<size_t> peers;
  std::vector<std::string> past_first_two;
  for (const auto& a : counter.hits) {
    peers.insert(peer_of(a));
    if (a.to_bytes()[3] > 2) past_first_two.push_back(a.to_string());
  }
  EXPECT_TRUE(past_first_two.empty()) << past_first_two.size() << " dials past the first two addresses of a peer, "
                                      << "such as " << past_first_two.front();
  EXPECT_LE(peers.size(), 7u);
  EXPECT_LE(counter.hits.size(), 2 * 7u);
  EXPECT_GE(counter.hits.size(), 1u) << "the named peers were not dialled at all";

  // A bootstrap walk is four lookups: each is held to its own bound.
  counter.hits.clear();
  auto walk = run_task(io, victim.kad->bootstrap());
  ASSERT_TRUE(walk && *walk) << (walk ? walk->error().to_string() : "hung");
  EXPECT_LE((*walk)->dials, 4 * 8u);
  EXPECT_LE(counter.hits.size(), 4 * 2 * 7u);
  EXPECT_TRUE(unspecified.hits.empty());
  EXPECT_EQ(victim.kad->num_peers(), 1u);
}

// A peer on a public address (11.22.33.44 here) names made-up peers at
// loopback, private and unspecified addresses, a name for this host, and
// then three public addresses each: only the first two public ones are
// dialled.
TEST(KadHostilePeer, APeerOnAPublicAddressCannotAimDialsAtLocalAddresses) {
  if (!in_private_netns()) GTEST_SKIP() << "runs only in a private network namespace (kad_hostile_netns)";
  asio::io_context io;
  DialCounter counter(io), unspecified(io);
  const auto port = std::to_string(counter.port());
  Hostile hostile(io, 20, [&](size_t n) {
    return std::vector<Multiaddr>{
        addr_of("/ip4/0.0.0.0/tcp/" + std::to_string(unspecified.port())),
        addr_of("/ip4/127." + octets(n) + ".1/tcp/" + port),
        addr_of("/ip4/10." + octets(n) + ".1/tcp/" + port),
        addr_of("/ip4/192.168." + std::to_string(n % 256) + ".1/tcp/" + port),
        addr_of("/ip6/::ffff:127." + octets(n) + ".1/tcp/" + port),
        addr_of("/dns4/localhost/tcp/" + port),
        addr_of("/ip4/11." + octets(n) + ".1/tcp/" + port),
        addr_of("/ip4/11." + octets(n) + ".2/tcp/" + port),
        addr_of("/ip4/11." + octets(n) + ".3/tcp/" + port),
    };
  }, "/ip4/11.22.33.44/tcp/0");

  auto config = KadNode::quiet();
  config.request_timeout = std::chrono::milliseconds(2000);
  KadNode victim(io, config);
  victim.kad->add_address(hostile.swarm->local_peer_id(), hostile.swarm->listen_addresses().front());
  for (int i = 0; i < 2; ++i) {
    auto r = run_task(io, victim.kad->find_node(PeerId::random()));
    ASSERT_TRUE(r && *r) << (r ? r->error().to_string() : "hung");
  }
  EXPECT_TRUE(unspecified.hits.empty()) << unspecified.hits.size() << " dials to the unspecified address";
  size_t public_hits = 0;
  std::vector<std::string> local, past_first_two;
  for (const auto& a : counter.hits) {
    if (a.to_bytes()[0] != 11) local.push_back(a.to_string());
    else if (a.to_bytes()[3] > 2) past_first_two.push_back(a.to_string());
    else ++public_hits;
  }
  EXPECT_TRUE(local.empty()) << local.size() << " dials to local addresses named by a peer on a public address, "
                             << "such as " << local.front();
  EXPECT_TRUE(past_first_two.empty()) << past_first_two.size() << " dials past the first two usable addresses, "
                                      << "such as " << past_first_two.front();
  // Public addresses are still dialled: the rule leaves out only local ones.
  EXPECT_GE(public_hits, 20u);
}

// A peer on a public address that tells identify, and its provider
// announcement, that it also listens on loopback: that address does not
// enter our table (where our lookups would dial it and our answers hand it
// to others) nor the provider records we hand out; its public one does.
TEST(KadHostilePeer, APeerOnAPublicAddressPutsNoLocalAddressInTheTable) {
  if (!in_private_netns()) GTEST_SKIP() << "runs only in a private network namespace (kad_hostile_netns)";
  asio::io_context io;
  // Both on public addresses: whoever dials whom, each sees the other there.
  KadNode pub(io, KadNode::quiet(), "/ip4/11.22.33.44/tcp/0"), victim(io, KadNode::quiet(), "/ip4/11.22.33.45/tcp/0");
  ASSERT_TRUE(pub.swarm->listen_on(addr_of("/ip4/127.0.0.1/tcp/0")));
  ASSERT_TRUE(run_until(io, [&] { return pub.swarm->listen_addresses().size() == 2; }));
  ASSERT_TRUE(victim.kad->add_address(pub.peer(), pub.addr));
  auto r = run_task(io, victim.kad->find_node(PeerId::random()));
  ASSERT_TRUE(r && *r) << (r ? r->error().to_string() : "hung");
  ASSERT_TRUE(run_until(io, [&] { return victim.identified > 0; })) << "identify never answered";

  std::vector<std::string> in_table;
  for (const auto& a : victim.kad->addresses_of_peer(pub.peer())) in_table.push_back(a.to_string());
  EXPECT_EQ(in_table, std::vector<std::string>{pub.addr.to_string()});

  // Nor into the provider records we hand out for it.
  pub.kad->add_address(victim.peer(), victim.addr);
  auto provide = run_task(io, pub.kad->start_providing(key_bytes("/pellum/content")));
  ASSERT_TRUE(provide && *provide) << (provide ? provide->error().to_string() : "hung");
  ASSERT_TRUE(run_until(io, [&] { return victim.kad->num_provider_keys() == 1; }));
  auto providers = run_task(io, victim.kad->get_providers(key_bytes("/pellum/content")));
  ASSERT_TRUE(providers && *providers) << (providers ? providers->error().to_string() : "hung");
  ASSERT_EQ((*providers)->providers.size(), 1u);
  std::vector<std::string> handed_out;
  for (const auto& a : (*providers)->providers.front().addrs) handed_out.push_back(a.to_string());
  EXPECT_EQ(handed_out, std::vector<std::string>{pub.addr.to_string()});
}

// Writes raw requests to `server` on kad streams of one connection, a new
// stream whenever the server resets one (as it does a refused PUT_VALUE).
struct RawClient {
  RawClient(asio::io_context& io, const KadNode& server) : server_peer(server.peer()) {
    auto sw = Swarm::create(io.get_executor(), Keypair::generate(), testing::NodeOptions().swarm,
                            [](SwarmEvent) -> asio::awaitable<void> { co_return; });
    if (!sw) throw std::runtime_error(sw.error().report());
    swarm = std::move(*sw);
    swarm->add_handler(std::make_shared<testing::KeepAlive>());
    if (!swarm->dial(DialOpts::address(server.addr.with(Component::p2p(server.peer())))))
      throw std::runtime_error("cannot dial");
    run_until(io, [&] { return !swarm->connections_to(server_peer).empty(); });
  }
  ~RawClient() { swarm->shutdown(); }

  // Sends `m`; its answer, or nothing when the stream was reset.
  asio::awaitable<std::optional<Message>> send(Message m, bool answered) {
    if (!stream) {
      auto conns = swarm->connections_to(server_peer);
      if (conns.empty()) co_return std::nullopt;
      std::vector<std::string> protos(1, std::string(kProtocol));
      auto s = co_await conns.front()->open_stream(std::move(protos));
      if (!s) co_return std::nullopt;
      stream = std::move(s->stream);
    }
    auto wire = m.encode();
    if (!co_await write_length_prefixed(*stream, wire)) {
      stream.reset();
      co_return std::nullopt;
    }
    if (!answered) co_return Message{};
    auto body = co_await read_length_prefixed(*stream, 1 << 20);
    if (!body) {
      stream.reset();
      co_return std::nullopt;
    }
    auto answer = Message::decode(*body);
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
  }

  PeerId server_peer;
  std::unique_ptr<Swarm> swarm;
  std::unique_ptr<Stream> stream;
};

// One peer puts more records, and announces itself for more keys, than
// the whole store holds; it gets its share, and an honest peer's put and
// announcement are still taken.
TEST(KadHostilePeer, OnePeerCannotFillTheStores) {
  if (!in_private_netns()) GTEST_SKIP() << "runs only in a private network namespace (kad_hostile_netns)";
  asio::io_context io;
  // The flooder's one connection must last the flood: the node keeps a
  // connection a peer made to it open for request_timeout unless requests
  // of its own keep it busy, and a sanitized build floods for longer.
  auto config = KadNode::quiet();
  config.request_timeout = std::chrono::seconds(60);
  KadNode victim(io, config), honest(io);
  const auto defaults = KadNode::quiet();
  const size_t flood = defaults.store.max_records + 50;
  RawClient flooder(io, victim);

  auto flood_records = [&]() -> asio::awaitable<size_t> {
    size_t stored = 0;
    for (size_t i = 0; i < flood; ++i) {
      Message put;
      put.type = MessageType::PutValue;
      put.key = key_bytes("/flood/" + std::to_string(i));
      put.record = Record{put.key, base::Bytes(1024, 0x5a)};
      auto echo = co_await flooder.send(std::move(put), true);
      stored += echo && echo->record;
    }
    co_return stored;
  };
  auto stored = run_task(io, flood_records(), std::chrono::seconds(120));
  ASSERT_TRUE(stored) << "the flood must end";
  EXPECT_EQ(*stored, defaults.store.max_records_per_peer);
  EXPECT_EQ(victim.kad->num_records(), defaults.store.max_records_per_peer);

  auto flood_providers = [&]() -> asio::awaitable<bool> {
    MessagePeer me{flooder.swarm->local_peer_id(), {addr_of("/ip4/127.0.0.1/tcp/1")}, ConnectionType::Connected};
    for (size_t i = 0; i < flood; ++i) {
      Message add;
      add.type = MessageType::AddProvider;
      add.key = key_bytes("/flood/" + std::to_string(i));
      add.provider_peers.push_back(me);
      if (!co_await flooder.send(std::move(add), false)) co_return false;
    }
    // Requests on one stream are served in order: this answer comes after
    // every announcement above was handled.
    Message ping;
    ping.type = MessageType::Ping;
    co_return (co_await flooder.send(std::move(ping), true)).has_value();
  };
  auto announced = run_task(io, flood_providers(), std::chrono::seconds(120));
  ASSERT_TRUE(announced && *announced) << "the announcements must all be sent";
  EXPECT_EQ(victim.kad->num_provider_keys(), defaults.store.max_provider_keys_per_peer);

  honest.kad->add_address(victim.peer(), victim.addr);
  Record rec{key_bytes("/pellum/honest"), key_bytes("hello")};
  auto put = run_task(io, honest.kad->put_value(rec));
  ASSERT_TRUE(put && *put) << (put ? put->error().to_string() : "hung");
  EXPECT_EQ((*put)->stored, 1u);
  EXPECT_EQ(victim.kad->local_record(rec.key), rec);

  auto provide = run_task(io, honest.kad->start_providing(key_bytes("/pellum/content")));
  ASSERT_TRUE(provide && *provide) << (provide ? provide->error().to_string() : "hung");
  ASSERT_TRUE(run_until(io, [&] { return victim.kad->num_provider_keys() == defaults.store.max_provider_keys_per_peer + 1; }));
  auto providers = run_task(io, victim.kad->get_providers(key_bytes("/pellum/content")));
  ASSERT_TRUE(providers && *providers) << (providers ? providers->error().to_string() : "hung");
  ASSERT_FALSE((*providers)->providers.empty());
  EXPECT_EQ((*providers)->providers.front().id, honest.peer());
}

}  // namespace
}  // namespace p2p::kad
