// The API's route table as the server serves it: stream framing, the Host
// rule of a node without a secret, and every row's tier and reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "api_test_server.hpp"
#include "routes/routes.hpp"
#include "support/run_coroutine.hpp"
#include "workspace_fixture.hpp"

namespace {
using namespace api_test;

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
  // agents' own routes and the proof of their payment. Of the routes that
  // change anything only the marking of a task-log entry as shared is open to
  // read keys (the sharing client holds one), and of the reads only the key
  // export and the exempt list need the master secret.
  const std::set<std::string> open_routes = {"GET /hosted/ping", "POST /hosted/register", "GET /registry/8004/info",
                                             "GET /mpp/challenge"};
  const std::set<std::string> master_reads = {"GET /identity/export-key", "GET /admin/exempt"};
  const std::set<std::string> read_changes = {"PATCH /tasks/log/{id}/shared"};
  for (const auto& route : api::route_table()) {
    const std::string name = std::string(route.method) + " " + std::string(route.path);
    const bool hosted = route.path.starts_with("/hosted/") || route.path == "/ws/hosted/inbox" || name == "POST /mpp/verify";
    api::Tier want;
    if (open_routes.contains(name)) {
      want = api::Tier::open;
    } else if (hosted) {
      want = api::Tier::hosted;
    } else if (read_changes.contains(name)) {
      want = api::Tier::read;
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
