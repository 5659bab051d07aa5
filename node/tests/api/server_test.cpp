// The server over the wire, serving routes of the test's own: the
// framework's rejections before the access check, sizes, unknown routes,
// deadlines, the connection cap, CORS.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/json_record.hpp"
#include "api_test_server.hpp"

namespace {
using namespace api_test;

// The two fields cover both cases the reader has to judge: a plain string that must be present,
// and an optional that may be left out. A body of {"recipient":"a"} is accepted, while
// {"amount":1} is refused with a 422.
struct Body {
  std::string recipient;
  std::optional<std::uint64_t> amount;
};
// The same record serves twice: as a template argument of the route's body reader, which runs
// ahead of the access check, and in the handler, which parses the body with it. It has to stay at
// namespace scope, because a local object could not be used as that template argument.
const api::Record<Body> kBody{"TestBody", {api::field("recipient", &Body::recipient), api::field("amount", &Body::amount)}};

// A master-tier route with a body, as the send routes are: the body is read
// first (declared in its row), then the router checks access.
asio::awaitable<api::Response> post_record(api::ApiState, api::Request req) {
  // On failure the error is itself a finished response, so it goes back to the client unchanged.
  auto body = api::json_body(req, kBody);
  if (!body) co_return body.error();
  co_return api::json_response(200, "{\"recipient\":\"" + body->recipient + "\"}");
}

// Looks at nothing in the request, so a 200 from it shows that routing and the read-tier access
// check let the caller through.
asio::awaitable<api::Response> get_read(api::ApiState, api::Request) {
  co_return api::json_response(200, R"({"ok":true})");
}

// Returns the parameter as the whole body, so that a test can compare what the router extracted.
// Dereferencing without a check relies on the route's pattern containing {id}: a request reaches
// this handler only through such a match.
asio::awaitable<api::Response> get_param(api::ApiState, api::Request req) {
  co_return api::json_response(200, *req.path_param("id"));
}

std::vector<api::Route> test_routes() {
  // The fifth member names the body reader. The two GET rows leave it out, so nothing about a body
  // is judged before their access check.
  return {{"POST", "/test/record", api::Tier::master, post_record, api::read_json_record<kBody>},
          {"GET", "/test/read", api::Tier::read, get_read},
          {"GET", "/test/items/{id}/x", api::Tier::open, get_param}};
}


// Each case breaks one step, and the status tells which step answered: 415 for the content type,
// 400 for JSON syntax, 422 for the record's shape, 401 for access, 200 from the handler. The cases
// without credentials that still get 415, 400 or 422 prove that the body is judged before access.
TEST(Server, RejectionsComeInTheFrameworksOrderBeforeAccess) {
  TestServer server(secured(), {}, test_routes());
  const api::Header json{"Content-Type", "application/json"};
  const api::Header master{"Authorization", "Bearer s3cret"};
  const api::Header reader{"Authorization", "Bearer reader"};
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<api::Header> headers;
    std::string body;
    unsigned status;
    std::string body_prefix;
  } cases[] = {
      {"no content type, no auth", "POST", "/test/record", {}, R"({"recipient":"a"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"bad JSON, no auth", "POST", "/test/record", {json}, "{nope", 400, "Failed to parse the request body as JSON: "},
      {"missing field, no auth", "POST", "/test/record", {json}, R"({"amount":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `recipient`"},
      {"duplicate field", "POST", "/test/record", {json, master}, R"({"recipient":"a","recipient":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `recipient`"},
      {"out of range", "POST", "/test/record", {json, master}, R"({"recipient":"a","amount":-1})", 422,
       "Failed to deserialize the JSON body into the target type: amount: invalid value"},
      {"good body, no auth", "POST", "/test/record", {json}, R"({"recipient":"a"})", 401, R"({"error":"unauthorized"})"},
      {"good body, read key", "POST", "/test/record", {json, reader}, R"({"recipient":"a"})", 401,
       R"({"error":"unauthorized"})"},
      {"good body, master", "POST", "/test/record", {json, master}, R"({"recipient":"a"})", 200, R"({"recipient":"a"})"},
      {"read, no auth", "GET", "/test/read", {}, "", 401, R"({"error":"unauthorized"})"},
      {"read, read key", "GET", "/test/read", {reader}, "", 200, R"({"ok":true})"},
      {"unknown path", "GET", "/nope", {}, "", 404, ""},
      {"trailing slash", "GET", "/test/read/", {}, "", 404, ""},
      {"wrong method", "DELETE", "/test/read", {}, "", 405, ""},
      {"path parameter decoded", "GET", "/test/items/a%2Fb/x", {}, "", 200, "a/b"},
  };
  // One server takes all cases in turn, and the checks on status and body are non-fatal, so one
  // failing case does not hide the ones after it.
  for (const auto& c : cases) {
    auto r = server.run(http_call(server.port(), c.method, c.target, c.headers, c.body));
    EXPECT_EQ(r.status, c.status) << c.name;
    // Only the start is compared, because the JSON parser's own wording follows the fixed prefix.
    // The cases with an empty prefix accept whatever body comes, so for 404 and 405 the status
    // alone counts.
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << c.name << ": " << r.body;
    // These three statuses come from the framework's reading of the body and carry plain text,
    // unlike the 401, whose body is JSON. The assertion comes first because the next line
    // dereferences the optional header.
    if (c.status == 415 || c.status == 400 || c.status == 422) {
      ASSERT_TRUE(r.header("content-type")) << c.name;
      EXPECT_TRUE(r.header("content-type")->starts_with("text/plain")) << c.name;
    }
  }
  // A path that exists under another method has to say which methods it takes. /test/read is
  // registered for GET alone, so the whole header value is "GET".
  auto r = server.run(http_call(server.port(), "DELETE", "/test/read"));
  ASSERT_TRUE(r.header("allow"));
  EXPECT_EQ(*r.header("allow"), "GET");
}

TEST(Server, BodiesAboveTheLimitAreRefused) {
  TestServer server(secured(), {}, test_routes());
  // One byte more than allowed, and all of it blanks. Read as JSON this would give a 400, so the
  // 413 shows that the size is judged first.
  std::string big(api::kMaxBodyBytes + 1, ' ');
  auto r = server.run(http_call(server.port(), "POST", "/test/record",
                                {{"Content-Type", "application/json"}, {"Authorization", "Bearer s3cret"}}, big));
  EXPECT_EQ(r.status, 413u);
  // Exactly at the limit the body is read (and then judged as JSON).
  std::string at_limit = R"({"recipient":"a"})";
  // Pads the valid object with spaces up to exactly the limit. Whitespace after a JSON value is
  // allowed, so the body still parses and the handler answers 200.
  at_limit.resize(api::kMaxBodyBytes, ' ');
  auto ok = server.run(http_call(server.port(), "POST", "/test/record",
                                 {{"Content-Type", "application/json"}, {"Authorization", "Bearer s3cret"}}, at_limit));
  EXPECT_EQ(ok.status, 200u);
}

TEST(Server, MalformedRequestsGetA400AndKeepAliveServesSeveral) {
  TestServer server(secured(), {}, test_routes());
  // The blank line ends the header, so the server has a complete but unparsable request to judge
  // and does not sit waiting for more input.
  auto bad = server.run(raw_call(server.port(), "NOT HTTP AT ALL\r\n\r\n"));
  EXPECT_EQ(bad.status, 400u);
  // The port is passed as an argument, which puts a copy in the coroutine's own frame; the lambda
  // needs no captures.
  auto two = server.run([](std::uint16_t port) -> asio::awaitable<int> {
    // Created once, outside the loop: the three requests must share one connection for the test to
    // say anything about keep-alive.
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // Set once, so the 10 s cover the connect and all three exchanges together. A server that
    // stops answering makes the test fail instead of hang.
    stream.expires_after(10s);
    co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    int ok = 0;
    for (int i = 0; i < 3; ++i) {
      // The 11 is Beast's notation for HTTP/1.1, where a connection stays open unless one side
      // asks to close it.
      bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/test/read", 11};
      req.set(bhttp::field::authorization, "Bearer reader");
      co_await bhttp::async_write(stream, req, asio::use_awaitable);
      // A new buffer for each response loses nothing, because the next request is sent only after
      // the previous response has been read in full.
      beast::flat_buffer b;
      bhttp::response<bhttp::string_body> res;
      co_await bhttp::async_read(stream, b, res, asio::use_awaitable);
      ok += res.result_int() == 200;
    }
    co_return ok;
  }(server.port()));
  EXPECT_EQ(two, 3);
}

// Connects and sends nothing, leaving the caller in charge of what the server sees and when. The
// stream is shared because several coroutines and a timer handler hold on to it at once.
asio::awaitable<std::shared_ptr<beast::tcp_stream>> connect_raw(std::uint16_t port) {
  auto stream = std::make_shared<beast::tcp_stream>(co_await asio::this_coro::executor);
  stream->expires_after(10s);
  co_await stream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  // Lifts the connect's deadline. Otherwise later reads and writes would still run under those 10
  // s, and a cut by the client could pass for one by the server.
  stream->expires_never();
  co_return stream;
}

// How long the server keeps a client that sends its request header one line
// every 50 ms and never ends it (at most `limit`, when the server never cuts).
asio::awaitable<std::chrono::milliseconds> trickle_header(std::uint16_t port, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto stream = co_await connect_raw(port);
  // Taken after the connect, so connection set-up is not counted in the time held.
  const auto start = std::chrono::steady_clock::now();
  auto trickle = [](std::shared_ptr<beast::tcp_stream> s, std::chrono::milliseconds limit) -> asio::awaitable<void> {
    std::string line = "GET /test/items/1/x HTTP/1.1\r\n";
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The end time bounds the loop even if the server keeps the connection for good; the caller
    // then measures about `limit` and its upper bound fails.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // From the second round on, each line is a complete header field, but the blank line that
      // would end the header is not sent. The request stays valid and unfinished.
      line = "X-Slow: 1\r\n";
      // The gap must stay well below the server's header deadline. With 50 ms against 300 ms, a
      // deadline restarted by each received line would not expire, and the test could tell the
      // difference.
      timer.expires_after(50ms);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  // Reads and discards until the stream reports an error or its end. This notices the server's
  // close directly, while a write may still succeed for a moment after the peer has closed.
  auto until_closed = [](std::shared_ptr<beast::tcp_stream> s) -> asio::awaitable<void> {
    std::array<char, 512> sink;
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  // Ends as soon as one side finishes and cancels the other. The result is thus either the moment
  // of the cut or, with no cut, the full `limit`.
  co_await (trickle(stream, limit) || until_closed(stream));
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(Server, ATrickledHeaderIsCutAtTheHeaderDeadline) {
  api::ServerLimits limits;
  // Short enough for three rounds, yet six times the client's 50 ms gap between lines.
  limits.header_timeout = 300ms;
  LogLines log;
  TestServer server(secured(), {}, test_routes(), limits);
  for (int i = 0; i < 3; ++i) {
    auto held = server.run(trickle_header(server.port(), 5000ms));
    // The bound lies 50 ms under the deadline because the client starts its clock after
    // connecting, when the server's may already be running.
    EXPECT_GE(held, 250ms);
    EXPECT_LT(held, 2000ms) << "the header deadline counts from the first wait, not from the last byte";
  }
  // A client that sends its request at once is served as before.
  const auto reply = server.run(http_call(server.port(), "GET", "/test/items/7/x"));
  EXPECT_EQ(log.count("API request header not complete in time"), 1u) << "once, however many clients it cut";
  EXPECT_EQ(reply.body, "7");
}

TEST(Server, ConnectionsPastTheCapWaitForAFreeSlot) {
  api::ServerLimits limits;
  // Matches the three idle clients opened below, so the fourth connection is the first one past
  // the cap.
  limits.max_connections = 3;
  LogLines log;
  TestServer server(secured(), {}, test_routes(), limits);
  auto [answered_while_full, answered_after] =
      server.run([](std::uint16_t port) -> asio::awaitable<std::pair<bool, bool>> {
        using namespace asio::experimental::awaitable_operators;
        std::vector<std::shared_ptr<beast::tcp_stream>> idle;
        // These clients send nothing; being connected is enough to take up a slot. Holding them in
        // the vector keeps their sockets open.
        for (int i = 0; i < 3; ++i) idle.push_back(co_await connect_raw(port));
        // The kernel completes the fourth connection, but the server does not
        // take it while three are served.
        auto fourth = co_await connect_raw(port);
        bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/test/items/4/x", 11};
        // Succeeds although the server has not accepted the connection, since the kernel buffers
        // the bytes. The request is therefore already waiting when a slot comes free.
        co_await bhttp::async_write(*fourth, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> res;
        // Cancelled, not timed out: a timeout would close the socket.
        asio::steady_timer wait(co_await asio::this_coro::executor, 500ms);
        // The handler holds its own reference to the stream. An error means the timer was
        // cancelled or destroyed, and then the socket must be left alone.
        wait.async_wait([fourth](beast::error_code ec) {
          if (!ec) fourth->socket().cancel();
        });
        // The cancelled read is the expected outcome here, so the error is taken as a value rather
        // than thrown.
        auto [ec, n] = co_await bhttp::async_read(*fourth, buffer, res, asio::as_tuple(asio::use_awaitable));
        const bool while_full = !ec;
        // One idle client leaves: the waiting one is served.
        idle.front()->close();
        // Bounds the second read: if the server does not take up the waiting client, the read ends
        // with an error and the result is false.
        fourth->expires_after(5s);
        auto [ec2, n2] = co_await bhttp::async_read(*fourth, buffer, res, asio::as_tuple(asio::use_awaitable));
        // The body is compared only after a successful read. The "4" is the id from the fourth
        // client's own path, which ties the answer to the request sent while the server was full.
        co_return std::pair{while_full, !ec2 && res.body() == "4"};
      }(server.port()));
  const std::size_t lines = log.count("API connection cap reached");
  EXPECT_FALSE(answered_while_full);
  EXPECT_TRUE(answered_after);
  EXPECT_EQ(lines, 1u);
}

TEST(Server, CorsPreflightEchoesRequestedHeadersForAllowedOriginsOnly) {
  // The second origin holds a control byte, to show below that such an entry is dropped even when
  // a client sends exactly the same bytes.
  TestServer server(secured(), {"http://app.local", "http://bad\x01origin"}, test_routes());
  auto pre = [&](std::string origin, std::string method) {
    return server.run(http_call(server.port(), "OPTIONS", "/test/read",
                                {{"Origin", origin},
                                 {"Access-Control-Request-Method", method},
                                 {"Access-Control-Request-Headers", "authorization,content-type"}}));
  };
  auto ok = pre("http://app.local", "GET");
  EXPECT_EQ(ok.status, 200u);
  ASSERT_TRUE(ok.header("access-control-allow-origin"));
  EXPECT_EQ(*ok.header("access-control-allow-origin"), "http://app.local");
  // The method list is fixed: the request asked for GET alone and still gets all four. The header
  // list in the next check is instead the client's own, echoed back.
  EXPECT_EQ(*ok.header("access-control-allow-methods"), "GET,POST,DELETE,PATCH");
  EXPECT_EQ(*ok.header("access-control-allow-headers"), "authorization,content-type");
  EXPECT_FALSE(ok.header("access-control-allow-credentials"));

  auto foreign = pre("http://evil.example", "GET");
  EXPECT_FALSE(foreign.header("access-control-allow-origin"));
  EXPECT_FALSE(pre("http://127.0.0.1", "GET").header("access-control-allow-origin"))
      << "a configured list replaces the defaults";
  EXPECT_FALSE(pre("http://bad\x01origin", "GET").header("access-control-allow-origin"));

  // The same rule on an ordinary request: the handler answers, and the allowed origin is added to
  // its response.
  auto real = server.run(
      http_call(server.port(), "GET", "/test/read", {{"Origin", "http://app.local"}, {"Authorization", "Bearer reader"}}));
  EXPECT_EQ(real.status, 200u);
  EXPECT_EQ(*real.header("access-control-allow-origin"), "http://app.local");
  auto real_foreign = server.run(http_call(server.port(), "GET", "/test/read",
                                           {{"Origin", "http://evil.example"}, {"Authorization", "Bearer reader"}}));
  EXPECT_EQ(real_foreign.status, 200u) << "CORS is the browser's to enforce on plain requests";
  EXPECT_FALSE(real_foreign.header("access-control-allow-origin"));
}

TEST(Router, AllowedOrigins) {
  using V = std::vector<std::string>;
  EXPECT_EQ(api::allowed_cors_origins({}), (V{"http://127.0.0.1", "http://localhost"}));
  // The entry with 0x7f is dropped while the one with a tab stays, so not every control character
  // disqualifies an origin.
  EXPECT_EQ(api::allowed_cors_origins({"a", "b\x7f", "c\td"}), (V{"a", "c\td"}));
  EXPECT_EQ(api::allowed_cors_origins({"\x01"}), V{}) << "all dropped: no origin at all, not the defaults";
}

TEST(Router, PathPatterns) {
  std::vector<std::pair<std::string, std::string>> p;
  EXPECT_TRUE(api::match_path("/batch/{agent_id}/{epoch}", "/batch/ab/12", p));
  // Guards the index below. The values come in the order of the placeholders: agent_id first, then
  // epoch.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].second, "12");
  // Three ways to miss: a segment too few, an empty segment where a placeholder stands, and a
  // segment too many. A placeholder needs at least one character, and a pattern is not a mere
  // prefix.
  EXPECT_FALSE(api::match_path("/batch/{agent_id}/{epoch}", "/batch/ab", p));
  EXPECT_FALSE(api::match_path("/batch/{agent_id}/{epoch}", "/batch//12", p));
  EXPECT_FALSE(api::match_path("/tasks/log", "/tasks/log/1", p));
  EXPECT_TRUE(api::match_path("/tasks/log/{id}/shared", "/tasks/log/7/shared", p));
}

}  // namespace
