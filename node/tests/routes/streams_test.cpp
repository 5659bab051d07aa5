// "/ws/events" and "/ws/inbox" over the wire: upgrade checks in order,
// delivery, slow and vanished clients.
#include <gtest/gtest.h>

#include "api_test_server.hpp"
#include "base/hex.hpp"
#include "node_loop_fake.hpp"
#include "protocol/payload.hpp"
#include "routes/handlers.hpp"
#include "routes/topic_stream.hpp"

namespace {
using namespace api_test;


// The frame expected for an event with this slot. The other two values must match those the
// delivery test sends, as whole frames are compared.
std::string slot_event(std::uint64_t slot) {
  return api::to_json(api::ApiEvent{api::EnvelopeEvent{std::string(64, 'a'), "Propose", slot}});
}

// Three layers answer in turn: a wrong method gets 405, a malformed upgrade 400, and only a
// well-formed upgrade is asked for its token and origin (401). The last case breaks two rules at
// once to pin that order.
TEST(Streams, UpgradeRefusalsInOrder) {
  ApiServer server(secured(), {"http://app.local"});
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // "extra" must be whole header lines, each with its own line end, because the blank line that
  // closes the head follows directly. An empty "k" stands for the good key.
  auto upgrade_request = [&](std::string target, std::string extra, std::string version = "13",
                             std::string k = "") {
    if (k.empty()) k = key;
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: " + version + "\r\nSec-WebSocket-Key: " + k + "\r\n" + extra + "\r\n";
  };
  // A 400 explains itself in its body, while 401 and 405 come with none. The short key is valid
  // base64 but decodes to 5 bytes, and the protocol asks for 16.
  struct Case {
    const char* name;
    std::string raw;
    unsigned status;
    bool empty_body;
  } cases[] = {
      {"plain GET", "GET /ws/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n\r\n", 400, false},
      {"no upgrade header",
       "GET /ws/events HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: " + key + "\r\n\r\n",
       400, false},
      {"wrong version", upgrade_request("/ws/events", "", "8"), 400, false},
      {"short key", upgrade_request("/ws/events", "", "13", "c2hvcnQ="), 400, false},
      {"HTTP/1.0", "GET /ws/inbox HTTP/1.0\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: " + key + "\r\n\r\n", 400, false},
      {"POST", "POST /ws/events HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, true},
      {"valid upgrade, no token", upgrade_request("/ws/events", ""), 401, true},
      {"valid upgrade, wrong token", upgrade_request("/ws/inbox?token=nope", ""), 401, true},
      {"foreign origin, good token", upgrade_request("/ws/events?token=s3cret", "Origin: http://evil.example\r\n"), 401,
       true},
      {"malformed upgrade beats a bad token", upgrade_request("/ws/events?token=nope", "", "12"), 400, false},
  };
  for (const auto& c : cases) {
    // The request goes out as raw text, since a WebSocket client would not produce these malformed
    // upgrades.
    auto r = server.run(raw_call(server.port(), c.raw));
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.empty_body) EXPECT_EQ(r.body, "") << c.name;
    else EXPECT_FALSE(r.body.empty()) << c.name;
  }
}

TEST(Streams, TokenSourcesAndOrigins) {
  ApiServer server(secured(), {"http://app.local"});
  // A Bearer header decides alone: a wrong one is not rescued by a right query token, and a right
  // one is not spoilt by a wrong query. A header of another scheme is passed over and the query
  // counts. "read%65r" decodes to "reader", as %65 is 'e'. A foreign origin fails even with a good
  // token.
  struct Case {
    const char* name;
    std::string target;
    std::vector<api::Header> headers;
    bool opens;
  } cases[] = {
      {"query master", "/ws/events?token=s3cret", {}, true},
      {"query read key", "/ws/inbox?token=reader", {}, true},
      {"percent-encoded query", "/ws/inbox?x=1&token=read%65r", {}, true},
      {"header wins over a wrong query", "/ws/events?token=nope", {{"Authorization", "Bearer reader"}}, true},
      {"other scheme: query used", "/ws/events?token=reader", {{"Authorization", "Basic Zm9v"}}, true},
      {"wrong header, right query", "/ws/events?token=s3cret", {{"Authorization", "Bearer nope"}}, false},
      {"allowed origin", "/ws/events?token=s3cret", {{"Origin", "http://app.local"}}, true},
      {"foreign origin", "/ws/events?token=s3cret", {{"Origin", "http://127.0.0.1"}}, false},
  };
  for (const auto& c : cases) {
    auto r = server.run(ws_connect(server.port(), c.target, c.headers));
    EXPECT_EQ(r.ws != nullptr, c.opens) << c.name;
    if (!c.opens) {
      EXPECT_EQ(r.refusal.status, 401u) << c.name;
    }
  }
  // No secret and no read keys: open without a token.
  ApiServer open_server(api::ApiStateOptions{});
  EXPECT_TRUE(open_server.run(ws_connect(open_server.port(), "/ws/events")).ws);
}

TEST(Streams, EventsAndInboxRecordsArriveOnePerFrameAfterSubscribing) {
  ApiServer server(api::ApiStateOptions{});
  // The frame must not turn up later: the first frame read from the events stream below has to be
  // slot 0.
  server.state().send_event(api::PeerRegisteredEvent{"early", "p"});  // nobody listens: lost
  auto events = server.run(ws_connect(server.port(), "/ws/events")).ws;
  auto inbox = server.run(ws_connect(server.port(), "/ws/inbox")).ws;
  ASSERT_TRUE(events && inbox);
  // Sending starts once each queue counts its subscriber, so a frame missing below cannot be
  // blamed on a client that was not yet subscribed.
  ASSERT_TRUE(server.wait_subscribers(server.state()->event_tx, 1));
  ASSERT_TRUE(server.wait_subscribers(server.state()->inbox_tx, 1));

  for (std::uint64_t i = 0; i < 3; ++i) server.state().send_event(api::EnvelopeEvent{std::string(64, 'a'), "Propose", i});
  auto key = protocol::ed25519::SigningKey::generate();
  auto env = protocol::Envelope::build(protocol::MsgType::PROPOSE, key.public_key(), protocol::AgentId{}, 5, 9,
                                       protocol::ConversationId{}, {}, key);
  server.state().push_inbound(env, 77);

  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(server.run(ws_read(events)), slot_event(i));
  auto rec = server.run(ws_read(inbox));
  ASSERT_TRUE(rec);
  // Compares with the node's own conversion, which would hide a fault in that conversion. The two
  // searches after it therefore pin parts of the text literally.
  EXPECT_EQ(*rec, api::to_json(api::make_inbound_envelope(env, 77)));
  EXPECT_NE(rec->find(R"("msg_type":"PROPOSE")"), std::string::npos);
  EXPECT_NE(rec->find(R"("slot":77)"), std::string::npos);
  EXPECT_EQ(server.run(ws_read(events, 200ms)), std::nullopt) << "nothing else, no keep-alive frames";
}

// A record raised once the handler has answered the switch of protocols, but
// before the stream's task first runs (a busy server resumes it late), still
// reaches the client: the client has seen the switch, and the stream promises
// everything from then on.
TEST(Streams, ARecordRaisedBeforeTheTaskFirstRunsIsNotMissed) {
  auto key = protocol::ed25519::SigningKey::generate();
  // The topic has to be "news", the one the topics stream asks for; the same envelope then serves
  // the inbox and the topics case.
  protocol::BroadcastPayload news;
  news.topic = "news";
  news.title = "t";
  news.format = "text";
  auto broadcast = protocol::Envelope::build(protocol::MsgType::BROADCAST, key.public_key(), protocol::AgentId{}, 1, 7,
                                             protocol::ConversationId{}, news.encode(), key);
  // The lambdas capture nothing, so they convert to plain function pointers. Each case opens its
  // stream, raises a record that this stream carries, and names a piece of text to expect: "early"
  // for the event, nonce 7 for the envelope.
  const struct {
    const char* name;
    api::Response (*open)(ApiHarness&);
    void (*raise)(const api::ApiState&, const protocol::Envelope&);
    const char* expect;
  } cases[] = {
      {"/ws/events", [](ApiHarness& h) { return h.call(api::ws_events_handler, ws_get("/ws/events")); },
       [](const api::ApiState& s, const protocol::Envelope&) { s.send_event(api::PeerRegisteredEvent{"early", "p"}); },
       "\"early\""},
      {"/ws/inbox", [](ApiHarness& h) { return h.call(api::ws_inbox_handler, ws_get("/ws/inbox")); },
       [](const api::ApiState& s, const protocol::Envelope& e) { s.push_inbound(e, 3); }, "\"nonce\":7,"},
      {"/ws/topics", [](ApiHarness& h) { return h.call(api::ws_topics_handler, ws_get("/ws/topics", "topic=news")); },
       [](const api::ApiState& s, const protocol::Envelope& e) { s.push_inbound(e, 3); }, "\"nonce\":7,"},
  };
  for (const auto& c : cases) {
    ApiHarness h;
    // Runs the handler only. The 101 is there but the stream's task has not been started, which is
    // the gap this test is about.
    api::Response r = c.open(h);
    ASSERT_EQ(r.status, 101u) << c.name;
    // Raised before start_stream, so the record reaches the client only if the handler itself has
    // already subscribed.
    c.raise(h.state(), broadcast);
    FakeWs ws;
    auto done = start_stream(h, r, ws);
    ASSERT_EQ(ws.frames.size(), 1u) << c.name;
    EXPECT_NE(ws.frames[0].find(c.expect), std::string::npos) << c.name << ": " << ws.frames[0];
    // From here the fake socket fails. The task notices when it next writes, so another record is
    // raised and the loop polled; the task must then finish.
    ws.broken = true;
    c.raise(h.state(), broadcast);
    h.poll();
    EXPECT_TRUE(*done) << c.name;
  }
}

TEST(Streams, ASlowClientSkipsRecordsAndTheNodeNeverWaits) {
  ApiServer server(api::ApiStateOptions{});
  auto slow = server.run(ws_connect(server.port(), "/ws/events")).ws;
  ASSERT_TRUE(slow);
  ASSERT_TRUE(server.wait_subscribers(server.state()->event_tx, 1));
  // 20000 events of 4 KiB: far more than the socket buffers and the queue
  // hold while the client reads nothing.
  constexpr std::uint64_t kCount = 20000;
  const std::string pad(4096, 'p');
  // About 82 MB in all, sent without reading in between. The loop gets to its end only if sending
  // does not wait for the client.
  for (std::uint64_t i = 0; i < kCount; ++i)
    server.state().send_event(api::ReputationUpdateEvent{pad, static_cast<std::int64_t>(i), 0});
  // Starts below the first record's number, 0, so that the first comparison holds as well.
  std::int64_t last = -1;
  std::uint64_t received = 0;
  // Runs until the newest record arrives. What is dropped must therefore be older records; if the
  // last one were lost, the read would fail the ASSERT instead.
  while (last < static_cast<std::int64_t>(kCount - 1)) {
    auto frame = server.run(ws_read(slow));
    ASSERT_TRUE(frame) << "stream ended after " << received;
    auto pos = frame->find("\"reliability\":");
    ASSERT_NE(pos, std::string::npos);
    // 14 is the length of the searched text: eleven letters, two quotes and a colon. stoll stops
    // at the first character after the digits.
    std::int64_t n = std::stoll(frame->substr(pos + 14));
    EXPECT_GT(n, last) << "records stay in order";
    last = n;
    ++received;
  }
  EXPECT_LT(received, kCount) << "the slow client must have skipped records";
  // The client must get at least as many records as the queue holds, since those were still
  // waiting when it began to read.
  EXPECT_GE(received, api::ApiInner::kEventCapacity) << "it still gets the newest the queue held";
}

TEST(Streams, PingsAreAnswered) {
  ApiServer server(api::ApiStateOptions{});
  auto ws = server.run(ws_connect(server.port(), "/ws/inbox")).ws;
  ASSERT_TRUE(ws);
  ASSERT_TRUE(server.wait_subscribers(server.state()->inbox_tx, 1));
  bool pong = server.run([](std::shared_ptr<WsStream> ws) -> asio::awaitable<bool> {
    bool got = false;
    // The callback is set before the ping goes out, so that the answer cannot slip by. Beast
    // reports control frames through it while a read is in progress, not as messages.
    ws->control_callback([&](websocket::frame_type kind, beast::string_view) { got |= kind == websocket::frame_type::pong; });
    co_await ws->async_ping({}, asio::use_awaitable);
    // Reading drives the control frames; no record comes, so the read times out.
    co_await ws_read(ws, 300ms);
    co_return got;
  }(ws));
  EXPECT_TRUE(pong);
}

TEST(Streams, ACloseFrameIsAnsweredAndEndsTheTask) {
  ApiServer server(api::ApiStateOptions{});
  auto& q = server.state()->inbox_tx;
  auto ws = server.run(ws_connect(server.port(), "/ws/inbox")).ws;
  ASSERT_TRUE(ws);
  ASSERT_TRUE(server.wait_subscribers(q, 1));
  // async_close completes once the other side has answered the close frame or the connection
  // fails. as_tuple hands the error back as a value, so a failure shows up as false and not as an
  // exception.
  auto closed = server.run([](std::shared_ptr<WsStream> ws) -> asio::awaitable<bool> {
    auto [ec] = co_await ws->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }(ws));
  EXPECT_TRUE(closed) << "the server answered the close frame";
  // With no record to write, the task can learn of the close only by reading from the socket, so
  // the stream has to read as well as write.
  EXPECT_TRUE(server.wait_subscribers(q, 0)) << "no record was sent, yet the closed client's task is gone";
}

TEST(Streams, AVanishedClientIsNoticedWithoutARecord) {
  ApiServer server(api::ApiStateOptions{});
  auto& q = server.state()->event_tx;
  auto ws = server.run(ws_connect(server.port(), "/ws/events")).ws;
  ASSERT_TRUE(ws);
  ASSERT_TRUE(server.wait_subscribers(q, 1));
  server.run([](std::shared_ptr<WsStream> ws) -> asio::awaitable<int> {
    // Closes the TCP socket beneath the WebSocket, so no close frame is sent. The server must
    // notice the end of the connection by itself, with nothing to write.
    beast::get_lowest_layer(*ws).close();
    co_return 0;
  }(ws));
  EXPECT_TRUE(server.wait_subscribers(q, 0));
}

// A stream that ends with a frame of its own (the hosted inbox telling an
// unknown token) sends that frame, then a close frame, before the socket goes.
TEST(Streams, TheLastFrameArrivesBeforeTheStreamEnds) {
  ApiServer server(api::ApiStateOptions{});
  // As long as a real token, but never registered, so the upgrade succeeds and the refusal comes
  // as a frame on the open stream.
  const std::string unknown(64, '1');
  struct Case {
    const char* name;
    std::string target;
    std::vector<api::Header> headers;
  };
  const std::vector<Case> cases = {
      {"header token", "/ws/hosted/inbox", {{"Authorization", "Bearer " + unknown}}},
      {"query token", "/ws/hosted/inbox?token=" + unknown, {}},
  };
  for (const Case& c : cases) {
    int framed = 0, closed_cleanly = 0;
    // Repeated because the frame, the close frame and the end of the socket follow closely on one
    // another; a wrong order might show only now and then. All 50 rounds must succeed.
    for (int i = 0; i < 50; ++i) {
      auto [frame, code] = server.run([](std::uint16_t port, Case c) -> asio::awaitable<std::pair<std::string, int>> {
        auto r = co_await ws_connect(port, c.target, c.headers);
        if (!r.ws) co_return std::pair{"refused " + std::to_string(r.refusal.status), -1};
        auto frame = co_await ws_read(r.ws);
        auto after = co_await ws_read(r.ws, 2000ms);  // the close frame ends the stream
        // The close code counts only if the second read found the end of the stream. One more
        // frame gives -1, which then fails the count of clean closes.
        co_return std::pair{frame.value_or("<end of stream>"), after ? -1 : static_cast<int>(r.ws->reason().code)};
      }(server.port(), c));
      framed += frame == R"({"error":"invalid token"})";
      closed_cleanly += code == websocket::close_code::normal;
    }
    EXPECT_EQ(framed, 50) << c.name;
    EXPECT_EQ(closed_cleanly, 50) << c.name;
  }
}

// A client that stops reading is cut off once the server's writes find no
// room for the stall timeout; a client that reads is not.
TEST(Streams, AClientThatStopsReadingIsCutOff) {
  api::ServerLimits limits;
  limits.stalled_stream_timeout = 300ms;
  // Declared before the server so that it outlives it and can take the lines logged while the
  // server runs.
  LogLines log;
  ApiServer server(api::ApiStateOptions{}, {}, {}, limits);
  auto& q = server.state()->event_tx;
  std::vector<std::shared_ptr<WsStream>> stalled;
  for (int i = 0; i < 3; ++i) stalled.push_back(server.run(ws_connect(server.port(), "/ws/events")).ws);
  auto reader = server.run(ws_connect(server.port(), "/ws/events")).ws;
  ASSERT_TRUE(reader);
  // Shared between the reading coroutine and the test's own thread, hence the atomic; the
  // shared_ptr keeps it alive for the detached coroutine.
  auto read = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The coroutine takes its values as parameters, which are copied into its frame. Captures would
  // live in the temporary lambda, which is gone while the detached coroutine still runs.
  asio::co_spawn(
      reader->get_executor(),
      [](std::shared_ptr<WsStream> ws, std::shared_ptr<std::atomic<std::uint64_t>> read) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        for (;;) {
          auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          // Clears the buffer after each message; otherwise the frames would pile up in it for as
          // long as the test runs.
          buffer.clear();
          ++*read;
        }
      }(reader, read),
      asio::detached);
  // Three stalled clients and one reader.
  ASSERT_TRUE(server.wait_subscribers(q, 4));

  // Events until the stalled clients' socket buffers are full and their
  // stall time has passed.
  const std::string pad(4096, 'p');
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::int64_t i = 0;
  // Each round adds 100 records of a little over 4 KiB. The loop ends when only the reader is
  // left, and the deadline keeps a server that cuts nobody off from hanging the test.
  while (q->subscriber_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    for (int k = 0; k < 100; ++k) server.state().send_event(api::ReputationUpdateEvent{pad, i++, 0});
    std::this_thread::sleep_for(5ms);
  }
  const auto reader_count_before = read->load();
  for (int k = 0; k < 100; ++k) server.state().send_event(api::ReputationUpdateEvent{pad, i++, 0});
  std::this_thread::sleep_for(200ms);
  // Three clients are cut off, yet the line may appear only once, so it must not be logged anew
  // for each client.
  const std::size_t lines = log.count("API stream client stopped reading; cut off");
  EXPECT_EQ(q->subscriber_count(), 1u) << "the stalled clients are gone, the reader stays";
  EXPECT_GT(read->load(), reader_count_before) << "the reader still gets records";
  EXPECT_EQ(lines, 1u);
  // Ends the reading coroutine: its pending read completes with an error and it returns.
  beast::get_lowest_layer(*reader).close();
}


// A stream has no time limit of its own. With every limit of the server at
// a fraction of a second, each of the four streams stays open for many times
// those limits, whether its client listens in silence or pings, while
// records flow, and still delivers every record.
TEST(Streams, AStreamLastsAsLongAsItsClient) {
  api::ServerLimits limits;
  limits.header_timeout = 100ms;
  limits.websocket_handshake_timeout = 100ms;
  limits.stalled_stream_timeout = 300ms;
  ApiServer server(secured(), {}, {}, limits);
  auto reg = server.run(http_call(server.port(), "POST", "/hosted/register", {{"Authorization", "Bearer s3cret"}}));
  ASSERT_EQ(reg.status, 200u) << reg.body;
  // Cuts the values out by position: 13 characters come before the agent id, 64 are the id, 11 lie
  // between it and the token, and the token is 64 long. A change to the order or names of the
  // fields in the answer breaks this.
  const std::string agent = reg.body.substr(13, 64);
  const std::string token = reg.body.substr(13 + 64 + 11, 64);
  auto agent_bytes = base::from_hex(agent);
  ASSERT_TRUE(agent_bytes && agent_bytes->size() == 32) << reg.body;
  // The envelopes below are addressed to this agent, which is what brings them to the hosted inbox
  // stream.
  api::AgentId recipient{};
  std::copy(agent_bytes->begin(), agent_bytes->end(), recipient.begin());

  struct Stream {
    const char* name;
    std::string target;
    std::vector<api::Header> headers;
  };
  const std::vector<Stream> streams = {
      {"events", "/ws/events?token=s3cret", {}},
      {"inbox", "/ws/inbox?token=reader", {}},
      {"topics", "/ws/topics?topic=news&token=reader", {}},
      {"hosted inbox", "/ws/hosted/inbox", {{"Authorization", "Bearer " + token}}},
  };
  struct Client {
    std::string name;
    std::shared_ptr<WsStream> ws;
  };
  std::vector<Client> clients;
  for (const auto& s : streams) {
    // Each stream is opened twice, once silent and once pinging, which makes eight clients.
    for (bool pings : {false, true}) {
      auto r = server.run(ws_connect(server.port(), s.target, s.headers));
      ASSERT_TRUE(r.ws) << s.name << ": " << r.refusal.status;
      clients.push_back({std::string(s.name) + (pings ? ", pinging" : ", silent"), r.ws});
      if (!pings) continue;
      asio::co_spawn(
          r.ws->get_executor(),
          [](std::shared_ptr<WsStream> ws) -> asio::awaitable<void> {
            asio::steady_timer tick(co_await asio::this_coro::executor);
            for (;;) {
              tick.expires_after(100ms);
              co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
              // The ping runs beside the reads made later on the same stream, which Beast allows.
              // The loop ends with the first ping that fails, once the stream is gone.
              auto [ec] = co_await ws->async_ping({}, asio::as_tuple(asio::use_awaitable));
              if (ec) co_return;
            }
          }(r.ws),
          asio::detached);
    }
  }
  ASSERT_TRUE(server.wait_subscribers(server.state()->event_tx, 2));
  // Four, because the hosted inbox streams listen on the same queue as the plain inbox: two
  // clients of each.
  ASSERT_TRUE(server.wait_subscribers(server.state()->inbox_tx, 4));
  ASSERT_TRUE(server.wait_subscribers(server.state()->topics_tx, 2));

  // A record a tenth of a second for two seconds: twenty times the header
  // and handshake limits, ten times the stall limit.
  protocol::BroadcastPayload p;
  p.topic = "news";
  p.title = "t";
  p.format = "text";
  auto key = protocol::ed25519::SigningKey::generate();
  constexpr std::uint64_t kRecords = 20;
  // One event and one envelope a round serve all the streams: the envelope is a broadcast on
  // "news" addressed to the registered agent, so inbox, topics and hosted inbox each carry it.
  for (std::uint64_t i = 1; i <= kRecords; ++i) {
    std::this_thread::sleep_for(100ms);
    server.state().send_event(api::EnvelopeEvent{std::string(64, 'a'), "Propose", i});
    server.state().push_inbound(protocol::Envelope::build(protocol::MsgType::BROADCAST, key.public_key(), recipient,
                                                          1, i, protocol::ConversationId{}, p.encode(), key),
                                i);
  }
  // Reading starts only after all records are sent, so they have waited in buffers until now. The
  // small count of 20 leaves no reason for a stall or a skipped record, and exactly 20 frames are
  // expected of each client.
  for (const auto& c : clients) {
    std::uint64_t got = 0;
    while (got < kRecords) {
      auto frame = server.run(ws_read(c.ws));
      // A read that gives nothing ends the count, so a stream that closed early is reported with
      // its name and the number it reached.
      if (!frame) break;
      ++got;
    }
    EXPECT_EQ(got, kRecords) << c.name << ": the stream ended early";
  }
}

}  // namespace
