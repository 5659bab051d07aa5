#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <set>

#include "swarm/swarm_fixture.hpp"

namespace p2p::testing {
namespace {

using namespace std::chrono_literals;


template <class E>
std::optional<E> next(asio::io_context& io, TestNode& n, std::chrono::milliseconds timeout = 10s) {
  std::optional<E> got;
  run_until(io, [&] { return (got = n.template take<E>()).has_value(); }, timeout);
  return got;
}

std::optional<InboundRequest> next_request(asio::io_context& io, TestNode& n) {
  auto m = next<RequestResponseMessage>(io, n);
  if (!m) return std::nullopt;
  if (auto* r = std::get_if<InboundRequest>(&m->message)) return std::move(*r);
  return std::nullopt;
}

std::optional<OutboundResponse> next_response(asio::io_context& io, TestNode& n) {
  auto m = next<RequestResponseMessage>(io, n);
  if (!m) return std::nullopt;
  if (auto* r = std::get_if<OutboundResponse>(&m->message)) return std::move(*r);
  return std::nullopt;
}

struct Pair {
  explicit Pair(NodeOptions opts = {}, std::string_view where = "/ip4/127.0.0.1/tcp/0") : Pair(opts, opts, where) {}
  Pair(NodeOptions for_a, NodeOptions for_b, std::string_view where = "/ip4/127.0.0.1/tcp/0")
      : a(io, for_a), b(io, for_b) {
    addr = a.listen(io, where);
    b.swarm->address_book().add(a.peer(), addr);
  }
  asio::io_context io;
  TestNode a, b;
  Multiaddr addr;
};

// The requester has no connection: send_request dials by peer id, and both
// directions answer over the connection that dial made, over either transport.
TEST(RequestResponse, RequestsAndResponsesBothWays) {
  for (const char* where : {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"}) {
  SCOPED_TRACE(where);
  Pair p({}, where);
  auto id = p.b.rr->send_request(p.a.peer(), bytes("hello"));
  EXPECT_TRUE(p.b.rr->is_pending_outbound(p.a.peer(), id));
  auto req = next_request(p.io, p.a);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->request, bytes("hello"));
  // The other way while the first request is still open.
  auto back = p.a.rr->send_request(p.b.peer(), bytes("ping"));
  auto req2 = next_request(p.io, p.b);
  ASSERT_TRUE(req2);
  EXPECT_EQ(req2->request, bytes("ping"));
  ASSERT_TRUE(p.b.rr->send_response(std::move(req2->channel), bytes("pong")));
  ASSERT_TRUE(p.a.rr->send_response(std::move(req->channel), bytes("ACK")));

  auto r1 = next_response(p.io, p.b);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->request_id.value, id.value);
  EXPECT_EQ(r1->response, bytes("ACK"));
  auto r2 = next_response(p.io, p.a);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->request_id.value, back.value);
  EXPECT_EQ(r2->response, bytes("pong"));
  EXPECT_TRUE(next<RequestResponseResponseSent>(p.io, p.a));
  EXPECT_FALSE(p.b.rr->is_pending_outbound(p.a.peer(), id));
  }
}

// Whichever side's bound runs out first fails the exchange; a response
// offered after that is handed back and nothing is sent.
TEST(RequestResponse, RequesterTimesOut) {
  NodeOptions patient, hasty;
  hasty.rr.request_timeout = 1s;
  patient.keep_alive = hasty.keep_alive = true;
  Pair p(patient, hasty);
  // Connected first, so that the requester's bound covers the exchange and
  // not a dial that a loaded machine may take most of it for.
  ASSERT_TRUE(p.b.swarm->dial(DialOpts::address(p.addr)));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(p.io, p.b));
  p.b.rr->send_request(p.a.peer(), bytes("hello"));
  auto req = next_request(p.io, p.a);
  ASSERT_TRUE(req);
  auto out = next<RequestResponseOutboundFailure>(p.io, p.b);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error.kind, OutboundFailureKind::Timeout);
  // The requester gave up: the channel closes and a late answer fails.
  ASSERT_TRUE(run_until(p.io, [&] { return !req->channel.is_open(); }));
  auto late = p.a.rr->send_response(std::move(req->channel), bytes("ACK"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), bytes("ACK"));
}

TEST(RequestResponse, ResponderTimesOut) {
  NodeOptions patient, hasty;
  hasty.rr.request_timeout = 200ms;
  Pair p(hasty, patient);
  p.b.rr->send_request(p.a.peer(), bytes("hello"));
  auto req = next_request(p.io, p.a);
  ASSERT_TRUE(req);
  auto in = next<RequestResponseInboundFailure>(p.io, p.a);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->error.kind, InboundFailureKind::Timeout);
  EXPECT_FALSE(req->channel.is_open());
  EXPECT_FALSE(p.a.rr->send_response(std::move(req->channel), bytes("ACK")));
  auto out = next<RequestResponseOutboundFailure>(p.io, p.b);
  ASSERT_TRUE(out);
  EXPECT_NE(out->error.kind, OutboundFailureKind::Timeout);
}

TEST(RequestResponse, DroppedChannelTellsBothSides) {
  Pair p;
  p.b.rr->send_request(p.a.peer(), bytes("hello"));
  {
    auto req = next_request(p.io, p.a);
    ASSERT_TRUE(req);
  }  // channel dropped unanswered
  auto in = next<RequestResponseInboundFailure>(p.io, p.a);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->error.kind, InboundFailureKind::ResponseOmission);
  auto out = next<RequestResponseOutboundFailure>(p.io, p.b);
  ASSERT_TRUE(out);
  EXPECT_NE(out->error.kind, OutboundFailureKind::Timeout);
}

// Requests and responses over the codec's limits fail on the reading side
// without the bytes being read.
TEST(RequestResponse, OverLimitBodiesFail) {
  NodeOptions opts;
  opts.request_limit = 100;
  opts.response_limit = 3;
  Pair p(opts);
  p.b.rr->send_request(p.a.peer(), base::Bytes(101, 'x'));
  auto in = next<RequestResponseInboundFailure>(p.io, p.a);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->error.kind, InboundFailureKind::Io);
  EXPECT_NE(in->error.to_string().find("frame exceeds limit"), std::string::npos) << in->error.to_string();
  EXPECT_TRUE(next<RequestResponseOutboundFailure>(p.io, p.b));
  EXPECT_EQ(p.a.count<RequestResponseMessage>(), 0u);

  p.b.rr->send_request(p.a.peer(), base::Bytes(100, 'x'));
  auto req = next_request(p.io, p.a);
  ASSERT_TRUE(req);
  ASSERT_TRUE(p.a.rr->send_response(std::move(req->channel), bytes("ACKS")));
  auto out = next<RequestResponseOutboundFailure>(p.io, p.b);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error.kind, OutboundFailureKind::Io);
}

TEST(RequestResponse, UnknownPeerFailsAsDialFailure) {
  Pair p;
  auto id = p.b.rr->send_request(PeerId::random(), bytes("x"));
  auto out = next<RequestResponseOutboundFailure>(p.io, p.b);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->request_id.value, id.value);
  EXPECT_EQ(out->error.kind, OutboundFailureKind::DialFailure);
}

// At most 100 request streams per connection: the 101st and later requests
// wait for a free stream and all complete in the end.
TEST(RequestResponse, ConcurrentStreamsAreCappedAndQueuedRequestsComplete) {
  Pair p;
  constexpr int kRequests = 150;
  for (int i = 0; i < kRequests; ++i) p.b.rr->send_request(p.a.peer(), bytes(std::to_string(i)));
  std::vector<InboundRequest> held;
  run_until(p.io, [&] {
    while (auto m = p.a.take<RequestResponseMessage>()) held.push_back(std::move(std::get<InboundRequest>(m->message)));
    return held.size() >= 100;
  });
  run_for(p.io, 100ms);
  while (auto m = p.a.take<RequestResponseMessage>()) held.push_back(std::move(std::get<InboundRequest>(m->message)));
  EXPECT_EQ(held.size(), 100u);
  auto conns = p.a.swarm->connections_to(p.b.peer());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(p.a.rr->active_streams(conns[0]->id()), 100u);

  int answered = 0;
  int responses = 0;
  ASSERT_TRUE(run_until(p.io, [&] {
    for (auto& r : held) {
      if (r.channel.is_open()) {
        EXPECT_TRUE(p.a.rr->send_response(std::move(r.channel), bytes("ACK")));
        ++answered;
      }
    }
    held.clear();
    while (auto m = p.a.take<RequestResponseMessage>()) held.push_back(std::move(std::get<InboundRequest>(m->message)));
    while (p.b.take<RequestResponseMessage>()) ++responses;
    return responses == kRequests;
  })) << answered << " answered, " << responses << " responses";
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(p.b.count<RequestResponseOutboundFailure>(), 0u);
  while (auto f = p.b.take<RequestResponseOutboundFailure>()) ADD_FAILURE() << f->error.to_string();
  while (auto f = p.a.take<RequestResponseInboundFailure>()) ADD_FAILURE() << f->error.to_string();
}

// Requests wait for the connection (or a free stream) in a bounded list per
// peer: past it they fail at once, and those within it still go through.
TEST(RequestResponse, WaitingRequestsPastTheBoundFailAtOnce) {
  NodeOptions opts;
  opts.rr.max_waiting_per_peer = 3;
  Pair p(opts);
  std::vector<OutboundRequestId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(p.b.rr->send_request(p.a.peer(), bytes(std::to_string(i))));
  // The refusals come out as events.
  ASSERT_TRUE(run_until(p.io, [&] { return p.b.count<RequestResponseOutboundFailure>() >= 2; }));
  std::set<uint64_t> refused;
  while (auto f = p.b.take<RequestResponseOutboundFailure>()) {
    EXPECT_EQ(f->error.kind, OutboundFailureKind::TooManyWaiting);
    EXPECT_EQ(f->error.to_string(), "Too many requests already wait for this peer");
    refused.insert(f->request_id.value);
  }
  EXPECT_EQ(refused, (std::set<uint64_t>{ids[3].value, ids[4].value}));
  int responses = 0;
  ASSERT_TRUE(run_until(p.io, [&] {
    while (auto m = p.a.take<RequestResponseMessage>())
      EXPECT_TRUE(p.a.rr->send_response(std::move(std::get<InboundRequest>(m->message).channel), bytes("ACK")));
    while (p.b.take<RequestResponseMessage>()) ++responses;
    return responses == 3;
  }));
  EXPECT_EQ(p.b.count<RequestResponseOutboundFailure>(), 0u);
}

// A client that ignores the limit and opens streams past it has the extra
// streams reset; the requests within the limit and other peers carry on.
TEST(RequestResponse, StreamsPastTheLimitAreRefused) {
  NodeOptions opts;
  opts.keep_alive = true;  // the flood starts after identify is done
  Pair p(opts);
  TestNode c(p.io);
  c.swarm->address_book().add(p.a.peer(), p.addr);

  // The misbehaving side: raw streams on the request protocol, no limit.
  class Flood : public ProtocolHandler {
   public:
    std::vector<std::string> protocols() const override { return {}; }
    void on_inbound_stream(const ConnectionPtr&, NegotiatedStream) override {}
    void on_connection_established(const ConnectionPtr& c) override { conn = c; }
    bool keep_alive(const ConnectionPtr&) const override { return true; }
    ConnectionPtr conn;
  };
  auto flood = std::make_shared<Flood>();
  p.b.swarm->add_handler(flood);
  ASSERT_TRUE(p.b.swarm->dial(DialOpts::address(p.addr)));
  ASSERT_TRUE(run_until(p.io, [&] { return flood->conn != nullptr; }));

  int refused = 0, sent = 0;
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 130; ++i) {
    asio::co_spawn(
        p.io,
        [&, i]() -> asio::awaitable<void> {
          auto protos = std::vector<std::string>(1, std::string(kTestProtocol));
          auto s = co_await flood->conn->open_stream(std::move(protos));
          if (!s) {
            ++refused;
            co_return;
          }
          auto body = bytes(std::to_string(i));
          auto st = co_await FramedCodec::write(*s->stream, body);
          if (st) ++sent;
          streams.push_back(std::move(s->stream));
        },
        asio::detached);
  }
  ASSERT_TRUE(run_until(p.io, [&] { return p.a.count<RequestResponseMessage>() >= 100; }));
  run_for(p.io, 200ms);
  EXPECT_EQ(p.a.count<RequestResponseMessage>(), 100u);

  // Another peer is served as usual meanwhile.
  c.rr->send_request(p.a.peer(), bytes("fine"));
  std::optional<InboundRequest> req;
  ASSERT_TRUE(run_until(p.io, [&] {
    auto m = p.a.take<RequestResponseMessage>([&](const RequestResponseMessage& m) { return m.peer == c.peer(); });
    if (m) req = std::move(std::get<InboundRequest>(m->message));
    return req.has_value();
  }));
  ASSERT_TRUE(p.a.rr->send_response(std::move(req->channel), bytes("ACK")));
  EXPECT_TRUE(next_response(p.io, c));
}

// Requests the application has not answered yet hold their bytes: a peer
// whose requests hold more than the node's bound and its share has the next
// one refused, while another peer within its share is served; what an
// answered request held is free again.
TEST(RequestResponse, RequestsHoldABoundedShareOfBytes) {
  NodeOptions opts;
  opts.keep_alive = true;
  opts.rr.max_inbound_request_bytes = 8 * 1024;
  opts.rr.min_inbound_request_share = 2 * 1024;
  Pair p(opts);
  TestNode c(p.io, opts);
  c.swarm->address_book().add(p.a.peer(), p.addr);
  constexpr size_t kBody = 1000;  // and 4 bytes of length
  auto from = [](const PeerId& peer) {
    return [peer](const RequestResponseMessage& m) { return m.peer == peer; };
  };
  for (int i = 0; i < 20; ++i) p.b.rr->send_request(p.a.peer(), base::Bytes(kBody, static_cast<uint8_t>(i)));
  size_t refused_n = 0;
  auto refused = [&] {
    while (p.a.take<RequestResponseInboundFailure>([](const RequestResponseInboundFailure& f) {
      return f.error.kind == InboundFailureKind::TooMuchHeld;
    }))
      ++refused_n;
    return refused_n;
  };
  ASSERT_TRUE(run_until(p.io, [&] { return refused() >= 1; }));
  run_for(p.io, 200ms);
  std::vector<InboundRequest> held;
  while (auto m = p.a.take<RequestResponseMessage>(from(p.b.peer())))
    held.push_back(std::move(std::get<InboundRequest>(m->message)));
  // The bound and the first read past it: nine requests.
  EXPECT_EQ(held.size(), opts.rr.max_inbound_request_bytes / (kBody + 4) + 1);
  EXPECT_EQ(held.size() + refused(), 20u);

  // A newcomer within its share is served while the other holds the bound.
  c.rr->send_request(p.a.peer(), base::Bytes(kBody, 0xcc));
  std::optional<InboundRequest> fresh;
  ASSERT_TRUE(run_until(p.io, [&] {
    auto m = p.a.take<RequestResponseMessage>(from(c.peer()));
    if (m) fresh = std::move(std::get<InboundRequest>(m->message));
    return fresh.has_value();
  }));
  ASSERT_TRUE(p.a.rr->send_response(std::move(fresh->channel), bytes("ACK")));
  EXPECT_TRUE(next_response(p.io, c));

  // Answered, the held requests let go of their bytes: the peer is served again.
  for (auto& r : held) EXPECT_TRUE(p.a.rr->send_response(std::move(r.channel), bytes("ACK")));
  p.b.rr->send_request(p.a.peer(), base::Bytes(kBody, 0xbb));
  EXPECT_TRUE(run_until(p.io, [&] { return p.a.take<RequestResponseMessage>(from(p.b.peer())).has_value(); }));
}

}  // namespace
}  // namespace p2p::testing

namespace p2p::testing {
namespace {

// The responder closes the connection (yamux GoAway) while the requester keeps
// sending: a request sent at any moment of that close, whether the requester
// has yet seen the GoAway or the connection's end, is answered over a new
// connection rather than failed. Stepping one handler at a time puts a
// request between every two things the requester does during the close.
TEST(RequestResponse, RequestsSentWhileTheRemoteClosesAreAnswered) {
  NodeOptions keep;
  keep.keep_alive = true;
  Pair p(keep);
  auto first = p.b.rr->send_request(p.a.peer(), bytes("first"));
  auto req = next_request(p.io, p.a);
  ASSERT_TRUE(req);
  ASSERT_TRUE(p.a.rr->send_response(std::move(req->channel), bytes("ACK")));
  auto r = next_response(p.io, p.b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request_id.value, first.value);

  // The responder's side is gone before the first request below is sent, so
  // none of them can have reached a handler of the connection being closed.
  ASSERT_TRUE(p.a.swarm->disconnect(p.b.peer()));
  ASSERT_TRUE(run_until(p.io, [&] { return p.a.count<ConnectionClosed>() > 0; }));
  std::set<uint64_t> sent;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (p.b.count<ConnectionClosed>() == 0 && std::chrono::steady_clock::now() < end) {
    sent.insert(p.b.rr->send_request(p.a.peer(), bytes("during")).value);
    p.io.restart();
    p.io.run_one_for(100ms);
  }
  ASSERT_EQ(p.b.count<ConnectionClosed>(), 1u);
  sent.insert(p.b.rr->send_request(p.a.peer(), bytes("after")).value);

  std::set<uint64_t> answered;
  ASSERT_TRUE(run_until(p.io, [&] {
    while (auto m = p.a.take<RequestResponseMessage>()) {
      if (auto* in = std::get_if<InboundRequest>(&m->message)) {
        EXPECT_TRUE(p.a.rr->send_response(std::move(in->channel), bytes("ACK")));
      }
    }
    while (auto m = p.b.take<RequestResponseMessage>()) {
      if (auto* out = std::get_if<OutboundResponse>(&m->message)) answered.insert(out->request_id.value);
    }
    while (auto f = p.b.take<RequestResponseOutboundFailure>()) {
      ADD_FAILURE() << "request " << f->request_id.value << " failed: " << f->error.to_string();
    }
    return answered.size() == sent.size();
  }));
  EXPECT_EQ(answered, sent);
}

}  // namespace
}  // namespace p2p::testing
