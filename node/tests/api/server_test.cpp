// The server over the wire: the framework's rejections before the access
// check, sizes, unknown routes, CORS.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <set>

#include "api/access.hpp"
#include "api/json_record.hpp"
#include "api_test_server.hpp"
#include "support/run_coroutine.hpp"
#include "workspace_fixture.hpp"

namespace {
using namespace api_test;

struct Body {
  std::string recipient;
  std::optional<std::uint64_t> amount;
};
const api::Record<Body> kBody{"TestBody", {api::field("recipient", &Body::recipient), api::field("amount", &Body::amount)}};

// A master-tier route with a body, as the send routes are: the body is read
// first (declared in its row), then the router checks access.
asio::awaitable<api::Response> post_record(api::ApiState, api::Request req) {
  auto body = api::json_body(req, kBody);
  if (!body) co_return body.error();
  co_return api::json_response(200, "{\"recipient\":\"" + body->recipient + "\"}");
}

asio::awaitable<api::Response> get_read(api::ApiState, api::Request) {
  co_return api::json_response(200, R"({"ok":true})");
}

asio::awaitable<api::Response> get_param(api::ApiState, api::Request req) {
  co_return api::json_response(200, *req.path_param("id"));
}

std::vector<api::Route> test_routes() {
  return {{"POST", "/test/record", api::Tier::master, post_record, api::read_json_record<kBody>},
          {"GET", "/test/read", api::Tier::read, get_read},
          {"GET", "/test/items/{id}/x", api::Tier::open, get_param}};
}


TEST(Server, RejectionsComeInTheFrameworksOrderBeforeAccess) {
  ApiServer server(secured(), {}, test_routes());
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
  for (const auto& c : cases) {
    auto r = server.run(http_call(server.port(), c.method, c.target, c.headers, c.body));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << c.name << ": " << r.body;
    if (c.status == 415 || c.status == 400 || c.status == 422) {
      ASSERT_TRUE(r.header("content-type")) << c.name;
      EXPECT_TRUE(r.header("content-type")->starts_with("text/plain")) << c.name;
    }
  }
  auto r = server.run(http_call(server.port(), "DELETE", "/test/read"));
  ASSERT_TRUE(r.header("allow"));
  EXPECT_EQ(*r.header("allow"), "GET");
}

TEST(Server, BodiesAboveTheLimitAreRefused) {
  ApiServer server(secured(), {}, test_routes());
  std::string big(api::kMaxBodyBytes + 1, ' ');
  auto r = server.run(http_call(server.port(), "POST", "/test/record",
                                {{"Content-Type", "application/json"}, {"Authorization", "Bearer s3cret"}}, big));
  EXPECT_EQ(r.status, 413u);
  // Exactly at the limit the body is read (and then judged as JSON).
  std::string at_limit = R"({"recipient":"a"})";
  at_limit.resize(api::kMaxBodyBytes, ' ');
  auto ok = server.run(http_call(server.port(), "POST", "/test/record",
                                 {{"Content-Type", "application/json"}, {"Authorization", "Bearer s3cret"}}, at_limit));
  EXPECT_EQ(ok.status, 200u);
}

TEST(Server, MalformedRequestsGetA400AndKeepAliveServesSeveral) {
  ApiServer server(secured(), {}, test_routes());
  auto bad = server.run(raw_call(server.port(), "NOT HTTP AT ALL\r\n\r\n"));
  EXPECT_EQ(bad.status, 400u);
  auto two = server.run([](std::uint16_t port) -> asio::awaitable<int> {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(10s);
    co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    int ok = 0;
    for (int i = 0; i < 3; ++i) {
      bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/test/read", 11};
      req.set(bhttp::field::authorization, "Bearer reader");
      co_await bhttp::async_write(stream, req, asio::use_awaitable);
      beast::flat_buffer b;
      bhttp::response<bhttp::string_body> res;
      co_await bhttp::async_read(stream, b, res, asio::use_awaitable);
      ok += res.result_int() == 200;
    }
    co_return ok;
  }(server.port()));
  EXPECT_EQ(two, 3);
}

asio::awaitable<std::shared_ptr<beast::tcp_stream>> connect_raw(std::uint16_t port) {
  auto stream = std::make_shared<beast::tcp_stream>(co_await asio::this_coro::executor);
  stream->expires_after(10s);
  co_await stream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  stream->expires_never();
  co_return stream;
}

// How long the server keeps a client that sends its request header one line
// every 50 ms and never ends it (at most `limit`, when the server never cuts).
asio::awaitable<std::chrono::milliseconds> trickle_header(std::uint16_t port, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto stream = co_await connect_raw(port);
  const auto start = std::chrono::steady_clock::now();
  auto trickle = [](std::shared_ptr<beast::tcp_stream> s, std::chrono::milliseconds limit) -> asio::awaitable<void> {
    std::string line = "GET /test/items/1/x HTTP/1.1\r\n";
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      line = "X-Slow: 1\r\n";
      timer.expires_after(50ms);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  auto until_closed = [](std::shared_ptr<beast::tcp_stream> s) -> asio::awaitable<void> {
    std::array<char, 512> sink;
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  co_await (trickle(stream, limit) || until_closed(stream));
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(Server, ATrickledHeaderIsCutAtTheHeaderDeadline) {
  api::ServerLimits limits;
  limits.header_timeout = 300ms;
  LogLines log;
  ApiServer server(secured(), {}, test_routes(), limits);
  for (int i = 0; i < 3; ++i) {
    auto held = server.run(trickle_header(server.port(), 5000ms));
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
  limits.max_connections = 3;
  LogLines log;
  ApiServer server(secured(), {}, test_routes(), limits);
  auto [answered_while_full, answered_after] =
      server.run([](std::uint16_t port) -> asio::awaitable<std::pair<bool, bool>> {
        using namespace asio::experimental::awaitable_operators;
        std::vector<std::shared_ptr<beast::tcp_stream>> idle;
        for (int i = 0; i < 3; ++i) idle.push_back(co_await connect_raw(port));
        // The kernel completes the fourth connection, but the server does not
        // take it while three are served.
        auto fourth = co_await connect_raw(port);
        bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/test/items/4/x", 11};
        co_await bhttp::async_write(*fourth, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> res;
        // Cancelled, not timed out: a timeout would close the socket.
        asio::steady_timer wait(co_await asio::this_coro::executor, 500ms);
        wait.async_wait([fourth](beast::error_code ec) {
          if (!ec) fourth->socket().cancel();
        });
        auto [ec, n] = co_await bhttp::async_read(*fourth, buffer, res, asio::as_tuple(asio::use_awaitable));
        const bool while_full = !ec;
        // One idle client leaves: the waiting one is served.
        idle.front()->close();
        fourth->expires_after(5s);
        auto [ec2, n2] = co_await bhttp::async_read(*fourth, buffer, res, asio::as_tuple(asio::use_awaitable));
        co_return std::pair{while_full, !ec2 && res.body() == "4"};
      }(server.port()));
  const std::size_t lines = log.count("API connection cap reached");
  EXPECT_FALSE(answered_while_full);
  EXPECT_TRUE(answered_after);
  EXPECT_EQ(lines, 1u);
}

TEST(Server, CorsPreflightEchoesRequestedHeadersForAllowedOriginsOnly) {
  ApiServer server(secured(), {"http://app.local", "http://bad\x01origin"}, test_routes());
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
  EXPECT_EQ(*ok.header("access-control-allow-methods"), "GET,POST,DELETE,PATCH");
  EXPECT_EQ(*ok.header("access-control-allow-headers"), "authorization,content-type");
  EXPECT_FALSE(ok.header("access-control-allow-credentials"));

  auto foreign = pre("http://evil.example", "GET");
  EXPECT_FALSE(foreign.header("access-control-allow-origin"));
  EXPECT_FALSE(pre("http://127.0.0.1", "GET").header("access-control-allow-origin"))
      << "a configured list replaces the defaults";
  EXPECT_FALSE(pre("http://bad\x01origin", "GET").header("access-control-allow-origin"));

  auto real = server.run(
      http_call(server.port(), "GET", "/test/read", {{"Origin", "http://app.local"}, {"Authorization", "Bearer reader"}}));
  EXPECT_EQ(real.status, 200u);
  EXPECT_EQ(*real.header("access-control-allow-origin"), "http://app.local");
  auto real_foreign = server.run(http_call(server.port(), "GET", "/test/read",
                                           {{"Origin", "http://evil.example"}, {"Authorization", "Bearer reader"}}));
  EXPECT_EQ(real_foreign.status, 200u) << "CORS is the browser's to enforce on plain requests";
  EXPECT_FALSE(real_foreign.header("access-control-allow-origin"));
}

// Stream frames are written into a buffer that a single socket write empties;
// each must come out whole and in order whatever its length form (RFC 6455
// §5.2: 7-bit up to 125, 16-bit up to 65535, 64-bit beyond), also when a run
// of them fills the buffer and the later ones wait for room.
TEST(Server, StreamFramesOfEveryLengthFormArriveWholeAndInOrder) {
  ApiServer server(api::ApiStateOptions{});
  auto ws = server.run(ws_connect(server.port(), "/ws/events")).ws;
  ASSERT_TRUE(ws);
  ASSERT_TRUE(server.wait_subscribers(server.state()->event_tx, 1));
  const std::size_t kTextSizes[] = {0, 1, 60, 125, 126, 4000, 65535, 65536, 70000, 200000, 3, 16384, 16385};
  std::vector<std::string> sent;
  std::int64_t n = 0;
  for (std::size_t size : kTextSizes) {
    // The record's own keys add to the padding; sizes around each boundary
    // are covered by the spread of paddings.
    for (std::size_t delta : {0, 1, 2}) {
      api::ApiEvent event = api::ReputationUpdateEvent{std::string(size + delta, 'x'), n++, 0};
      sent.push_back(api::to_json(event));
      server.state().send_event(std::move(event));
    }
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto frame = server.run(ws_read(ws));
    ASSERT_TRUE(frame) << "frame " << i << " missing";
    ASSERT_EQ(frame->size(), sent[i].size()) << "frame " << i;
    EXPECT_EQ(*frame, sent[i]) << "frame " << i;
  }
  EXPECT_EQ(server.run(ws_read(ws, 200ms)), std::nullopt) << "nothing more";
}

// Without a master secret every route is open on loopback; a page that
// rebinds its own name to 127.0.0.1 must still not reach it through the
// user's browser, which sends the page's name as Host.
TEST(Server, ASecretlessNodeAnswersOnlyLoopbackHosts) {
  const fs::path dir = fs::temp_directory_path() / ("rebound_host_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ApiServer server(with_config({.skill_workspace = dir}));
  const std::string rebound = "rebound.example:" + std::to_string(server.port());
  const api::Header json{"Content-Type", "application/json"};
  const struct {
    const char* name;
    std::string method, target, host, body;
    unsigned status;
  } cases[] = {
      {"identity, rebound", "GET", "/identity", rebound, "", 403},
      {"memory write, rebound", "POST", "/agent/memory/write", rebound, R"({"content":"page"})", 403},
      {"preflight, rebound", "OPTIONS", "/identity", rebound, "", 403},
      {"unknown path, rebound", "GET", "/nope", rebound, "", 403},
      {"identity, loopback", "GET", "/identity", "127.0.0.1:" + std::to_string(server.port()), "", 200},
      {"identity, localhost", "GET", "/identity", "localhost", "", 200},
      {"memory write, [::1]", "POST", "/agent/memory/write", "[::1]:1", R"({"content":"ours"})", 200},
  };
  for (const auto& c : cases) {
    std::vector<api::Header> headers = {{"Host", c.host}, json};
    if (c.method == "OPTIONS") headers = {{"Host", c.host}, {"Origin", "http://127.0.0.1"}, {"Access-Control-Request-Method", "POST"}};
    auto r = server.run(http_call(server.port(), c.method, c.target, headers, c.body));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"invalid Host header"})") << c.name;
    }
  }
  EXPECT_EQ(read_text(dir / "MEMORY.md"), "ours") << "the rebound write changed nothing";

  auto ws = server.run(ws_connect(server.port(), "/ws/events", {{"Host", rebound}}));
  EXPECT_FALSE(ws.ws) << "upgrade refused";
  EXPECT_EQ(ws.refusal.status, 403u);
  EXPECT_EQ(ws.refusal.body, R"({"error":"invalid Host header"})");
  EXPECT_TRUE(server.run(ws_connect(server.port(), "/ws/events", {{"Host", "localhost"}})).ws);

  // A raw HTTP/1.0 request carries no Host at all.
  auto bare = server.run(raw_call(server.port(), "GET /identity HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(bare.status, 403u);
  fs::remove_all(dir);
}

// With a master secret the tokens protect every route, and Host is not
// judged (a node behind a name of its own keeps working).
TEST(Server, ASecuredNodeIgnoresHost) {
  ApiServer server(secured());
  auto r = server.run(http_call(server.port(), "GET", "/identity",
                                {{"Host", "node.example"}, {"Authorization", "Bearer s3cret"}}));
  EXPECT_EQ(r.status, 200u) << r.body;
  auto refused = server.run(http_call(server.port(), "GET", "/identity", {{"Host", "node.example"}}));
  EXPECT_EQ(refused.status, 401u) << refused.body;
}

TEST(Router, AllowedOrigins) {
  using V = std::vector<std::string>;
  EXPECT_EQ(api::allowed_cors_origins({}), (V{"http://127.0.0.1", "http://localhost"}));
  EXPECT_EQ(api::allowed_cors_origins({"a", "b\x7f", "c\td"}), (V{"a", "c\td"}));
  EXPECT_EQ(api::allowed_cors_origins({"\x01"}), V{}) << "all dropped: no origin at all, not the defaults";
}

TEST(Router, PathPatterns) {
  std::vector<std::pair<std::string, std::string>> p;
  EXPECT_TRUE(api::match_path("/batch/{agent_id}/{epoch}", "/batch/ab/12", p));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].second, "12");
  EXPECT_FALSE(api::match_path("/batch/{agent_id}/{epoch}", "/batch/ab", p));
  EXPECT_FALSE(api::match_path("/batch/{agent_id}/{epoch}", "/batch//12", p));
  EXPECT_FALSE(api::match_path("/tasks/log", "/tasks/log/1", p));
  EXPECT_TRUE(api::match_path("/tasks/log/{id}/shared", "/tasks/log/7/shared", p));
}

// The router judges every route of the table by the tier of its row, on a
// node with a master secret and a read key: with no token both read and
// master routes are refused, a read key passes a read route and is refused
// on a master route, the master secret passes both. Handlers and readings
// are stood in for, so a row is judged by its tier alone; the rules below
// then hold each row's tier to what the route is, so a new route is
// covered as soon as it is in the table.
TEST(Router, EveryTableRouteGetsItsTiersCheck) {
  api_test::ApiHarness h(secured());
  std::vector<api::Route> routes = api::route_table();
  for (auto& r : routes) {
    r.handler = [](api::ApiState, api::Request) -> asio::awaitable<api::Response> {
      co_return api::json_response(200, R"({"reached":true})");
    };
    r.read_first = nullptr;
  }
  auto router = api::build_router(h.state(), {}, routes);
  auto ask = [&](const api::Route& route, std::optional<std::string> token, std::string query = {}) {
    std::string path(route.path);
    for (auto pos = path.find('{'); pos != std::string::npos; pos = path.find('{'))
      path.replace(pos, path.find('}') - pos + 1, "1");
    api::Request req = api_test::ws_get(path, std::move(query));
    req.method = std::string(route.method);
    if (token) req.headers.push_back({"Authorization", "Bearer " + *token});
    return test_support::run(h.io, router->handle(std::move(req)));
  };
  const struct {
    api::Tier tier;
    unsigned none, read, master;
  } expected[] = {
      {api::Tier::master, 401, 401, 200},  {api::Tier::node_send, 401, 401, 200},
      {api::Tier::read, 401, 200, 200},    {api::Tier::ws_read, 401, 200, 200},
      {api::Tier::hosted, 200, 200, 200},  {api::Tier::open, 200, 200, 200},
  };
  for (const auto& route : routes) {
    const std::string name = std::string(route.method) + " " + std::string(route.path);
    const auto* e = std::find_if(std::begin(expected), std::end(expected), [&](const auto& x) { return x.tier == route.tier; });
    ASSERT_NE(e, std::end(expected)) << name;
    EXPECT_EQ(ask(route, std::nullopt).status, e->none) << name << " without a token";
    EXPECT_EQ(ask(route, "reader").status, e->read) << name << " with a read key";
    EXPECT_EQ(ask(route, "s3cret").status, e->master) << name << " with the master secret";
    EXPECT_EQ(ask(route, "s3cret-").status, e->none) << name << " with a wrong token";
    if (route.tier == api::Tier::ws_read) {
      EXPECT_EQ(ask(route, std::nullopt, "token=reader").status, 200u) << name << " with the query's token";
      EXPECT_EQ(ask(route, std::nullopt, "token=nope").body, "") << name << ": a bare 401";
    }
  }

  // What each row's tier must be. Public: only what a client without any
  // credential needs to start (the hosted ping and registration, the
  // registry's public facts, a payment challenge). Hosted: the hosted
  // agents' own routes and the proof of their payment. A route that
  // changes anything is never open to read keys, and of the reads only the
  // key export and the exempt list need the master secret.
  const std::set<std::string> open_routes = {"GET /hosted/ping", "POST /hosted/register", "GET /registry/8004/info",
                                             "GET /mpp/challenge"};
  const std::set<std::string> master_reads = {"GET /identity/export-key", "GET /admin/exempt"};
  for (const auto& route : api::route_table()) {
    const std::string name = std::string(route.method) + " " + std::string(route.path);
    const bool hosted = route.path.starts_with("/hosted/") || route.path == "/ws/hosted/inbox" || name == "POST /mpp/verify";
    api::Tier want;
    if (open_routes.contains(name)) {
      want = api::Tier::open;
    } else if (hosted) {
      want = api::Tier::hosted;
    } else if (route.method != "GET" || master_reads.contains(name)) {
      want = route.tier == api::Tier::node_send ? api::Tier::node_send : api::Tier::master;
    } else if (route.path.starts_with("/ws/")) {
      want = api::Tier::ws_read;
    } else {
      want = api::Tier::read;
    }
    EXPECT_EQ(static_cast<int>(route.tier), static_cast<int>(want)) << name;
  }
}

// A route that reads its path, query or body before access answers a
// request it cannot read with that reading's rejection, also without a
// token (the tier is judged only of what could be read).
TEST(Router, TableRoutesReadFirstThenJudgeAccess) {
  api_test::ApiHarness h(secured());
  auto router = api::build_router(h.state(), {});
  const struct {
    std::string method, target, body;
    unsigned unreadable;
  } cases[] = {
      {"POST", "/identity/sign", "{", 400},
      {"POST", "/envelopes/send", "{}", 422},
      {"POST", "/negotiate/counter", "{}", 422},
      {"POST", "/topics/t/broadcast", "[]", 422},
      {"POST", "/registry/8004/register-local", R"({"agent_uri":7})", 422},
      {"POST", "/wallet/x402/pay", "{}", 422},
      {"POST", "/admin/exempt", "nope", 400},
      {"POST", "/agent/register-pid", R"({"pid":-1})", 422},
      {"POST", "/agent/memory/write", "{", 400},
      {"POST", "/skill/install-url", R"({"name":"a"})", 422},
      {"POST", "/tasks/log", "{}", 422},
      {"GET", "/tasks/log?limit=x", "", 400},
      {"DELETE", "/tasks/log/x", "", 400},
      {"PATCH", "/tasks/log/x/shared", "", 400},
      {"GET", "/batch/a/x", "", 400},
  };
  for (const auto& c : cases) {
    api::Request req = api_test::json_post("", c.body);
    req.method = c.method;
    auto q = c.target.find('?');
    req.path = c.target.substr(0, q);
    if (q != std::string::npos) req.query = c.target.substr(q + 1);
    auto r = test_support::run(h.io, router->handle(req));
    EXPECT_EQ(r.status, c.unreadable) << c.method << " " << c.target << ": " << r.body;
    EXPECT_TRUE(r.content_type.starts_with("text/plain")) << c.method << " " << c.target;
  }
  // Not an upgrade, and an upgrade without its topic: the framework's.
  EXPECT_EQ(test_support::run(h.io, router->handle(api_test::get("/ws/events"))).status, 400u);
  auto no_topic = api_test::ws_get("/ws/topics");
  EXPECT_EQ(test_support::run(h.io, router->handle(no_topic)).status, 400u);
  // Key export without a master secret: its own answer, whatever the token.
  api_test::ApiHarness keys_only(with_config({.api_read_keys = {"reader"}}));
  auto keys_router = api::build_router(keys_only.state(), {});
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("reader")}) {
    api::Request req = api_test::get("/identity/export-key", token);
    req.headers.push_back({"Host", "127.0.0.1"});
    auto r = test_support::run(keys_only.io, keys_router->handle(req));
    EXPECT_EQ(r.body, R"({"error":"key export requires api_secret to be configured"})");
  }
}

}  // namespace
