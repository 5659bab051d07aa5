// AutoNAT between our own swarms on loopback: a client's probe and the
// status it leads to, and the server's answers to DIALs written by hand.
#include "p2p/autonat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "autonat/message.hpp"
#include "p2p/error.hpp"
#include "swarm/swarm_fixture.hpp"

namespace p2p {
namespace {

using testing::run_until;
using testing::TestNode;

// Loopback is all a test has: the scope rule is tested on its own.
AutonatConfig loopback_config() {
  AutonatConfig c;
  c.only_global_ips = false;
  c.boot_delay = std::chrono::hours(1);  // probes run by hand
  return c;
}

// Connections stay up without traffic, as the node's gossip keeps them.
testing::NodeOptions kept() {
  testing::NodeOptions o;
  o.keep_alive = true;
  return o;
}

// A test node running Autonat, with its events queued in order of arrival. Tests pull them out by
// type, so they need not know how events of different types interleave.
struct AutonatNode {
  AutonatNode(asio::io_context& io, AutonatConfig config = loopback_config()) : node(io, kept()) {
    // The callback captures this, so the object has to stay at one address for as long as autonat
    // can report events.
    autonat = std::make_shared<Autonat>(config, node.identify, [this](AutonatEvent e) -> asio::awaitable<void> {
      events.push_back(std::move(e));
      co_return;
    });
    node.swarm->add_handler(autonat);
  }
  // Removes and returns the oldest event of type E. Events of other types ahead of it stay queued
  // for a later call, and nullopt means none of this type has arrived.
  template <class E>
  std::optional<E> take() {
    for (auto it = events.begin(); it != events.end(); ++it)
      if (auto* e = std::get_if<E>(&*it)) {
        // Moved out before the erase, which destroys the element that e points into.
        E out = std::move(*e);
        events.erase(it);
        return out;
      }
    return std::nullopt;
  }
  // Runs io until an event of type E can be taken. The predicate itself removes the event, so its
  // outcome is kept in got; if the limit passes first, got is still empty and the caller's
  // ASSERT_TRUE fails.
  template <class E>
  std::optional<E> wait(asio::io_context& io, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<E> got;
    run_until(io, [&] { return (got = take<E>()).has_value(); }, limit);
    return got;
  }

  TestNode node;
  std::shared_ptr<Autonat> autonat;
  std::deque<AutonatEvent> events;
};

std::vector<std::string> detail_protocols() { return {std::string(kAutonatProtocol)}; }

// Connects `a` to `b` and lets identify run both ways.
void connect(asio::io_context& io, TestNode& a, TestNode& b, const Multiaddr& b_addr) {
  ASSERT_TRUE(a.swarm->dial(DialOpts::address(b_addr)));
  ASSERT_TRUE(run_until(io, [&] { return a.identify->info(b.peer()) && b.identify->info(a.peer()); }));
}

// The whole path on loopback: the client asks, the server dials back, and the status goes from
// unknown to public. A second probe straight afterwards finds no server left to ask.
TEST(Autonat, ProbeReachesUsAndMakesUsPublic) {
  asio::io_context io;
  AutonatNode client(io), server(io);
  auto client_addr = client.node.listen(io);
  auto server_addr = server.node.listen(io);
  connect(io, client.node, server.node, server_addr);

  // Candidates carry no /p2p suffix, so the peer id is stripped from the listen address before
  // comparing.
  EXPECT_EQ(client.autonat->candidate_addresses(), std::vector<Multiaddr>{client_addr.without_peer_id()});
  client.autonat->probe_now();
  // The status change and the probe result are separate events. Waiting for one leaves the other
  // in the queue, so the order of these two waits does not matter.
  auto changed = client.wait<AutonatStatusChanged>(io);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->old_status, NatStatus::unknown());
  EXPECT_EQ(changed->new_status, NatStatus::public_at(client_addr.without_peer_id()));
  auto probe = client.wait<AutonatOutboundProbe>(io);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->server, server.node.peer());
  ASSERT_TRUE(probe->result);
  // The server reports the same probe from its own side, naming the client it served.
  auto served = server.wait<AutonatInboundProbe>(io);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->client, client.node.peer());
  ASSERT_TRUE(served->result) << served->result.error().to_string();
  EXPECT_EQ(client.autonat->status().kind, NatStatus::Kind::Public);

  // The server just answered: it is not asked again within its throttle period.
  client.autonat->probe_now();
  // A probe that cannot find a server still ends in an event, which is what lets the test wait for
  // it.
  probe = client.wait<AutonatOutboundProbe>(io);
  ASSERT_TRUE(probe);
  ASSERT_FALSE(probe->result);
  EXPECT_EQ(probe->result.error().kind(), p2p::Errc::no_server);
  // The dial-back's own connection was closed again: one connection remains.
  run_until(io, [&] { return client.node.swarm->connections_to(server.node.peer()).size() == 1; });
  // The outcome of the wait above is ignored on purpose of this check: if the count never settles,
  // the failure shows the actual number of connections.
  EXPECT_EQ(client.node.swarm->connections_to(server.node.peer()).size(), 1u);
}

// A scripted AutoNAT server that answers every DIAL with one response.
class ScriptedServer : public ProtocolHandler {
 public:
  ScriptedServer(asio::any_io_executor ex, autonat::DialResponse r) : ex_(std::move(ex)), response_(std::move(r)) {}
  std::vector<std::string> protocols() const override { return {std::string(kAutonatProtocol)}; }
  void on_inbound_stream(const ConnectionPtr&, NegotiatedStream ns) override {
    // The exchange outlives this call, so the coroutine holds the stream in a shared_ptr and its
    // own copy of the response, and refers to nothing in the handler.
    asio::co_spawn(
        ex_,
        [s = std::shared_ptr<Stream>(std::move(ns.stream)), r = response_]() -> asio::awaitable<void> {
          auto req = co_await read_length_prefixed(*s, autonat::kMaxMessageSize);
          // The request is read but not decoded: any complete frame within the size limit gets the
          // scripted answer.
          if (!req) co_return;
          autonat::Message reply{r};
          auto bytes = reply.encode();
          (void)co_await write_length_prefixed(*s, bytes);
          (void)co_await s->close_write();
        },
        asio::detached);
  }

 private:
  asio::any_io_executor ex_;
  autonat::DialResponse response_;
};

// Runs one probe against each scripted answer. Only a dial error or an Ok with an address may move
// the status; the other answers fail the probe and leave the status unknown.
TEST(Autonat, AnswersDecideTheStatus) {
  struct Case {
    const char* name;
    autonat::DialResponse response;
    std::error_code probe_kind;  // none when the probe succeeds
    // Empty when the status must stay unknown and no change may be reported.
    std::optional<NatStatus> becomes;
  };
  // The scripted Ok names this address, and the public status is expected to carry it.
  auto reached = *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
  const Case cases[] = {
      {"dial error means private", {AutonatResponseStatus::DialError, "no", std::nullopt}, p2p::Errc::dial_error,
       NatStatus::private_()},
      {"ok means public", {AutonatResponseStatus::Ok, "", reached}, {}, NatStatus::public_at(reached)},
      {"refusal says nothing", {AutonatResponseStatus::DialRefused, "busy", std::nullopt}, p2p::Errc::refused, std::nullopt},
      {"internal error says nothing", {AutonatResponseStatus::InternalError, "", std::nullopt}, p2p::Errc::bad_response,
       std::nullopt},
      {"ok without an address says nothing", {AutonatResponseStatus::Ok, "", std::nullopt}, p2p::Errc::bad_response,
       std::nullopt},
  };
  // A fresh io_context and fresh nodes for each case start the status at unknown again and keep
  // events from leaking between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    AutonatNode client(io);
    TestNode server(io, kept());
    // Added before connecting, so the protocol is already in place when identify runs.
    server.swarm->add_handler(std::make_shared<ScriptedServer>(io.get_executor(), c.response));
    client.node.listen(io);
    connect(io, client.node, server, server.listen(io));
    client.autonat->probe_now();
    auto probe = client.wait<AutonatOutboundProbe>(io);
    ASSERT_TRUE(probe);
    // A default std::error_code holds zero and converts to false, so the {} in the table's Ok case
    // means that the probe succeeds.
    if (!c.probe_kind) {
      EXPECT_TRUE(probe->result);
    } else {
      ASSERT_FALSE(probe->result);
      EXPECT_EQ(probe->result.error().kind(), c.probe_kind);
    }
    // Uses take, not wait, because cases without a change would otherwise sit out the ten-second
    // limit. This relies on a status change being queued no later than the probe event awaited
    // above.
    auto changed = client.take<AutonatStatusChanged>();
    EXPECT_EQ(changed.has_value(), c.becomes.has_value());
    EXPECT_EQ(client.autonat->status(), c.becomes.value_or(NatStatus::unknown()));
  }
}

// A connected peer without the AutoNAT handler is not picked, so the probe fails with no_server
// and the event names no server.
TEST(Autonat, PeersThatDoNotSpeakItAreNotServers) {
  asio::io_context io;
  AutonatNode client(io);
  TestNode plain(io, kept());
  client.node.listen(io);
  connect(io, client.node, plain, plain.listen(io));
  client.autonat->probe_now();
  auto probe = client.wait<AutonatOutboundProbe>(io);
  ASSERT_TRUE(probe);
  ASSERT_FALSE(probe->result);
  EXPECT_EQ(probe->result.error().kind(), p2p::Errc::no_server);
  EXPECT_FALSE(probe->server);
}

// With only_global_ips set, the loopback listen address is no candidate. The probe then ends with
// no_addresses although a willing server is connected.
TEST(Autonat, OnlyGlobalAddressesAreAskedAbout) {
  asio::io_context io;
  AutonatConfig c = loopback_config();
  c.only_global_ips = true;
  AutonatNode client(io, c), server(io);
  client.node.listen(io);
  connect(io, client.node, server.node, server.node.listen(io));
  EXPECT_TRUE(client.autonat->candidate_addresses().empty());
  client.autonat->probe_now();
  auto probe = client.wait<AutonatOutboundProbe>(io);
  ASSERT_TRUE(probe);
  ASSERT_FALSE(probe->result);
  EXPECT_EQ(probe->result.error().kind(), p2p::Errc::no_addresses);
  // No inbound probe on the server side shows that the client gave up before asking.
  EXPECT_TRUE(server.events.empty());
}

// One request and its answer on a new stream. Both pointers refer to variables of the caller. A
// stream that fails to open, a failed read or write, an undecodable body or a message other than a
// DialResponse leaves *out empty, yet *done is set on all of these paths.
asio::awaitable<void> exchange(ConnectionPtr conn, base::Bytes request, std::optional<autonat::DialResponse>* out,
                               bool* done) {
  auto ns = co_await conn->open_stream(detail_protocols());
  if (ns && co_await write_length_prefixed(*ns->stream, request)) {
    auto body = co_await read_length_prefixed(*ns->stream, autonat::kMaxMessageSize);
    if (body)
      if (auto m = autonat::Message::decode(*body))
        if (auto* r = std::get_if<autonat::DialResponse>(&m->body)) *out = *r;
  }
  *done = true;
}

// Sends `request` to `server` over `from`'s connection and returns the answer.
std::optional<autonat::DialResponse> ask(asio::io_context& io, TestNode& from, const PeerId& server,
                                         base::Bytes request) {
  auto conns = from.swarm->connections_to(server);
  if (conns.empty()) return std::nullopt;
  std::optional<autonat::DialResponse> out;
  bool done = false;
  asio::co_spawn(io, exchange(conns.front(), std::move(request), &out, &done), asio::detached);
  // Waits on done instead of out, so a failed exchange returns nullopt at once and not after
  // twenty seconds.
  run_until(io, [&] { return done; }, std::chrono::seconds(20));
  return out;
}

// Encodes a DIAL request. The peer id is a parameter of its own so that a test can claim an id
// other than the sender's. Every string must parse, since the result is dereferenced unchecked.
base::Bytes dial(const PeerId& peer, std::vector<std::string> addrs) {
  autonat::DialRequest d{peer, {}};
  for (const auto& a : addrs) d.addrs.push_back(*Multiaddr::parse(a));
  return autonat::Message{d}.encode();
}

// Sends requests over one connection and checks both the answer on the wire and the event the
// server reports. The cases cover malformed messages, a foreign peer id, addresses that cannot be
// used, a rewritten IP and a closed port.
TEST(Autonat, ServerAnswers) {
  asio::io_context io;
  AutonatNode server(io);
  TestNode asker(io, kept());
  auto asker_addr = asker.listen(io).without_peer_id();
  auto port = asker_addr.components()[1].value_text();
  connect(io, asker, server.node, server.node.listen(io));
  // A port nobody listens on.
  asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Binding to port 0 made the system choose a free port, and its number has to be read while the
  // acceptor is still open.
  auto closed_port = std::to_string(closed.local_endpoint().port());
  closed.close();

  struct Case {
    const char* name;
    base::Bytes request;
    AutonatResponseStatus status;
    std::optional<std::string> reached;
  };
  const Case cases[] = {
      {"garbage", {0x0a, 0x05, 0x01}, AutonatResponseStatus::BadRequest, std::nullopt},
      {"a response instead of a dial", autonat::Message{autonat::DialResponse{}}.encode(),
       AutonatResponseStatus::BadRequest, std::nullopt},
      {"someone else's peer id", dial(PeerId::random(), {asker_addr.to_string()}), AutonatResponseStatus::BadRequest,
       std::nullopt},
      {"nothing dialable", dial(asker.peer(), {"/dns4/example.com/tcp/4001", "/ip6/::1/tcp/4001"}),
       AutonatResponseStatus::DialRefused, std::nullopt},
      // The named IP is not ours to dial: the observed one is dialled at that port.
      {"another ip is replaced by the observed one", dial(asker.peer(), {"/ip4/192.0.2.1/tcp/" + port}),
       AutonatResponseStatus::Ok, "/ip4/127.0.0.1/tcp/" + port},
      {"nothing listens", dial(asker.peer(), {"/ip4/127.0.0.1/tcp/" + closed_port}), AutonatResponseStatus::DialError,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ask(io, asker, server.node.peer(), c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->status_text;
    // Compared as optional strings, so an answer that must not name an address fails when it does.
    EXPECT_EQ(r->addr ? std::optional<std::string>(r->addr->to_string()) : std::nullopt, c.reached);
    // Taken in every case, failed ones included, so that the next case cannot match an older
    // event.
    auto ev = server.wait<AutonatInboundProbe>(io);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->result.has_value(), c.status == AutonatResponseStatus::Ok);
  }
}

// Three dials from one peer are served and the fourth is refused, while a second peer is still
// served.
TEST(Autonat, ServerThrottlesEachPeer) {
  asio::io_context io;
  AutonatConfig c = loopback_config();
  // Long enough that the allowance cannot renew while the test runs.
  c.throttle_clients_period = std::chrono::hours(1);
  AutonatNode server(io, c);
  TestNode asker(io, kept()), other(io, kept());
  auto asker_addr = asker.listen(io).without_peer_id().to_string();
  auto other_addr = other.listen(io).without_peer_id().to_string();
  auto server_addr = server.node.listen(io);
  connect(io, asker, server.node, server_addr);
  connect(io, other, server.node, server_addr);
  // The test sets only the period, so the three successes follow from the limit otherwise in
  // force. If that limit changes, this count has to change with it.
  for (int i = 0; i < 3; ++i) {
    auto r = ask(io, asker, server.node.peer(), dial(asker.peer(), {asker_addr}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, AutonatResponseStatus::Ok) << r->status_text;
  }
  auto r = ask(io, asker, server.node.peer(), dial(asker.peer(), {asker_addr}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, AutonatResponseStatus::DialRefused);
  // Another peer still has its own allowance.
  r = ask(io, other, server.node.peer(), dial(other.peer(), {other_addr}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, AutonatResponseStatus::Ok) << r->status_text;
}

// The same kind of loopback request that the throttle test sees answered with Ok is refused here,
// because the flag is set on the server. It governs the dial-back only: the asker can still
// connect and gets a proper answer.
TEST(Autonat, ServerWithOnlyGlobalRefusesAPrivateAsker) {
  asio::io_context io;
  AutonatConfig c = loopback_config();
  c.only_global_ips = true;
  AutonatNode server(io, c);
  TestNode asker(io, kept());
  auto asker_addr = asker.listen(io).without_peer_id().to_string();
  connect(io, asker, server.node, server.node.listen(io));
  auto r = ask(io, asker, server.node.peer(), dial(asker.peer(), {asker_addr}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, AutonatResponseStatus::DialRefused);
}

}  // namespace
}  // namespace p2p
