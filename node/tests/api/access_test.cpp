/*
 * Pins down who may call the API: how a bearer token is read, which credential opens which tier,
 * and which Host values a node without a master secret accepts. Most tests walk a table of inputs
 * and expected answers, with with_auth and make_state building the request and the node state for
 * a row. The access checks answer with an optional response, where an empty one means the request
 * may go on. The last test covers query string decoding, on which the WebSocket token depends.
 */
#include "api/access.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace {

// No value leaves the header out altogether, which is a different case from a header with an empty
// value.
api::Request with_auth(std::optional<std::string> value) {
  api::Request r;
  r.method = "GET";
  if (value) r.headers.push_back({"authorization", *value});
  return r;
}

// The scheme is matched by case and ends at exactly one space; whatever follows is the token,
// untrimmed. So "Bearer " gives an empty token, while nullopt means there is no usable token. A
// tab inside the token is kept, but other control bytes, 0x7f and bytes above ASCII void it.
TEST(Access, BearerTokenRule) {
  struct {
    std::optional<std::string> header;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"Bearer ", ""},
      {"Bearer  abc", " abc"},  // two spaces: the token begins with one
      {"Bearer abc ", "abc "},  // not trimmed
      {"Bearer\ta", std::nullopt},
      {"bearer abc", std::nullopt},
      {"Bearer", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearer a\tb", "a\tb"},
      {std::string("Bearer a\x7f"), std::nullopt},
      {std::string("Bearer \xc3\xa9"), std::nullopt},
      {std::string("Bearer a\x01"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(api::bearer_token(with_auth(c.header)), c.token) << c.header.value_or("<none>");
  api::Request two;
  // The names differ in case yet count as the same header, and the first one decides.
  two.headers = {{"Authorization", "Bearer first"}, {"authorization", "Bearer second"}};
  EXPECT_EQ(api::bearer_token(two), "first");
}

// Only the results are checked here, not the time taken.
TEST(Access, ConstantTimeEquals) {
  EXPECT_TRUE(api::constant_time_equals("secret", "secret"));
  EXPECT_TRUE(api::constant_time_equals("", ""));
  EXPECT_FALSE(api::constant_time_equals("secre", "secret"));
  EXPECT_FALSE(api::constant_time_equals("secret2", "secret"));
  // The explicit length of 7 keeps the trailing NUL in the string; a comparison that stopped at a
  // NUL would call the two equal.
  EXPECT_FALSE(api::constant_time_equals(std::string("secret\0", 7), "secret"));
  EXPECT_FALSE(api::constant_time_equals("", "x"));
  EXPECT_FALSE(api::constant_time_equals("Secret", "secret"));
}

struct Config {
  std::optional<std::string> secret;
  std::vector<std::string> read_keys;
};

// The context is there only for its executor and is never run by these tests. Of the parts that
// create returns, only the state is kept; the queue receivers go at the end of the statement.
api::ApiState make_state(boost::asio::io_context& io, const Config& c) {
  api::ApiStateOptions o;
  o.config = std::make_shared<const config::Config>(config::Config{.api_secret = c.secret, .api_read_keys = c.read_keys});
  return api::ApiState::create(io.get_executor(), std::move(o)).state;
}

// status 0 = passes
struct TierCase {
  Config config;
  std::optional<std::string> auth;
  std::optional<std::string> query_token;
  // The expected status of the master, read and WebSocket checks, in that order. master_body
  // matters only when the master check refuses.
  unsigned master, read, ws;
  std::string master_body;
};

// With nothing configured every tier is open, even to a junk token. The master secret opens all
// three tiers, a read key only read and WebSocket: with both set, "Bearer r2" gives 401, 0, 0.
// Read keys without a secret close the master tier for good, and its body then says that a secret
// is needed. The query token counts for the WebSocket check alone, and only when the header holds
// no bearer token.
TEST(Access, TierChecks) {
  const std::string unauthorized = R"({"error":"unauthorized"})";
  const std::string needs_secret = R"({"error":"unauthorized: mutating endpoints require api_secret"})";
  const Config open{};
  const Config secret{"s3cret", {}};
  const Config both{"s3cret", {"r1", "r2"}};
  const Config keys_only{std::nullopt, {"r1"}};
  const TierCase cases[] = {
      {open, std::nullopt, std::nullopt, 0, 0, 0, ""},
      {open, "Bearer junk", "junk", 0, 0, 0, ""},
      {secret, std::nullopt, std::nullopt, 401, 401, 401, unauthorized},
      {secret, "Bearer s3cret", std::nullopt, 0, 0, 0, ""},
      {secret, "bearer s3cret", std::nullopt, 401, 401, 401, unauthorized},
      {secret, "Bearer s3cre", std::nullopt, 401, 401, 401, unauthorized},
      {secret, "Bearer s3cret!", std::nullopt, 401, 401, 401, unauthorized},
      {secret, std::nullopt, "s3cret", 401, 401, 0, unauthorized},
      {both, "Bearer r2", std::nullopt, 401, 0, 0, unauthorized},
      {both, "Bearer s3cret", "wrong", 0, 0, 0, ""},   // the header wins over the query
      {both, "Bearer wrong", "s3cret", 401, 401, 401, unauthorized},
      {both, "Basic xyz", "r1", 401, 401, 0, unauthorized},  // another scheme: the query is used
      {keys_only, "Bearer r1", std::nullopt, 401, 0, 0, needs_secret},
      {keys_only, std::nullopt, std::nullopt, 401, 401, 401, needs_secret},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    auto state = make_state(io, c.config);
    auto req = with_auth(c.auth);
    api::QueryMap q;
    if (c.query_token) q["token"] = *c.query_token;
    std::string label = c.auth.value_or("<none>") + " / " + c.query_token.value_or("<none>");
    auto m = api::require_api_secret_or_unauthorized(state, req);
    // A missing response is mapped to 0, so one comparison covers both passing and the exact
    // refusal status.
    EXPECT_EQ(m ? m->status : 0u, c.master) << label;
    if (m) {
      EXPECT_EQ(m->body, c.master_body) << label;
    }
    auto r = api::require_read_or_master_access(state, req);
    EXPECT_EQ(r ? r->status : 0u, c.read) << label;
    if (r) {
      EXPECT_EQ(r->body, unauthorized) << label;
    }
    auto w = api::require_read_or_master_ws(state, req, q);
    EXPECT_EQ(w ? w->status : 0u, c.ws) << label;
    if (w) {
      EXPECT_EQ(w->body, "") << "a refused upgrade is a bare 401";
    }
  }
}

TEST(Access, LoopbackHosts) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"127.255.3.4:1", true},
      {"localhost", true},
      {"LocalHost:3000", true},
      {"[::1]", true},
      {"[::1]:65535", true},
      {"[0:0:0:0:0:0:0:1]:80", true},
      {"rebound.example", false},
      {"rebound.example:8080", false},
      {"127.0.0.1.example", false},
      {"localhost.example", false},
      {"localhost.", false},
      {"localhost:", false},         // a colon without a port
      {"127.0.0.1:65536", false},
      {"127.0.0.1:80x", false},
      {"127.0.0.1:+80", false},
      {"127.1", false},              // short forms are names, not literals
      {"0x7f.0.0.1", false},
      {"0177.0.0.1", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::1", false},                // IPv6 only in brackets
      {"[::1", false},
      {"[::1]x", false},
      {"[::2]", false},
      {"[127.0.0.1]", false},
      {"[::ffff:127.0.0.1]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(api::is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(Access, HostIsJudgedOnlyWithoutAMasterSecret) {
  boost::asio::io_context io;
  auto request = [](std::vector<api::Header> headers) {
    api::Request r;
    r.method = "GET";
    r.headers = std::move(headers);
    return r;
  };
  const struct {
    const char* name;
    bool secret;
    std::vector<api::Header> headers;
    bool refused;
  } cases[] = {
      {"loopback host", false, {{"Host", "127.0.0.1:9000"}}, false},
      {"rebound name", false, {{"Host", "rebound.example:9000"}}, true},
      {"no host", false, {}, true},
      {"two hosts, first loopback", false, {{"Host", "127.0.0.1"}, {"host", "rebound.example"}}, true},
      {"rebound name, secret configured", true, {{"Host", "rebound.example:9000"}}, false},
      {"no host, secret configured", true, {}, false},
  };
  for (const auto& c : cases) {
    // Only the presence of the secret matters: the requests carry no Authorization header, so no
    // credential influences the outcome.
    auto state = make_state(io, {c.secret ? std::optional<std::string>("s") : std::nullopt, {}});
    auto refused = api::refuse_foreign_host(state, request(c.headers));
    ASSERT_EQ(refused.has_value(), c.refused) << c.name;
    if (refused) {
      EXPECT_EQ(refused->status, 403u) << c.name;
      EXPECT_EQ(refused->body, R"({"error":"invalid Host header"})") << c.name;
    }
  }
  // Read keys alone leave the master routes closed but the read routes to
  // anyone with a key a page cannot know; Host is still judged.
  auto keys_only = make_state(io, {std::nullopt, {"reader"}});
  EXPECT_TRUE(api::refuse_foreign_host(keys_only, request({{"Host", "rebound.example"}})));
}

// The token comes from the request alone, with no state to compare it to. An empty token is
// returned as an empty text, distinct from nullopt for another scheme.
TEST(Access, HostedTokenIsTheBearerToken) {
  EXPECT_EQ(api::resolve_hosted_token(with_auth("Bearer tok")), "tok");
  EXPECT_EQ(api::resolve_hosted_token(with_auth("Bearer ")), "");
  EXPECT_EQ(api::resolve_hosted_token(with_auth("Token tok")), std::nullopt);
}

// A plus sign and %20 both become a space, and a broken escape such as %zz stays as written. %FF
// decodes to a byte that is not UTF-8 and so turns into U+FFFD, the three bytes ef bf bd. The
// empty piece between two ampersands does no harm to its neighbours.
TEST(Query, DecodingAndRepeats) {
  auto q = api::parse_query("token=a%20b&x=1&x=2&plus=a+b&bad=%zz&empty=&flag&&utf=%C3%A9&inv=%FF");
  EXPECT_EQ(q["token"], "a b");
  EXPECT_EQ(q["x"], "2") << "a repeated key keeps its later value";
  EXPECT_EQ(q["plus"], "a b");
  EXPECT_EQ(q["bad"], "%zz");
  EXPECT_EQ(q["empty"], "");
  // count is used because q["flag"] would insert the key if it were absent.
  EXPECT_EQ(q.count("flag"), 1u);
  EXPECT_EQ(q["utf"], "\xc3\xa9");
  EXPECT_EQ(q["inv"], "\xef\xbf\xbd");
  auto r = api::query_rejection("missing field `topic`");
  // This refusal is plain text, unlike the JSON bodies of the access checks.
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Failed to deserialize query string: missing field `topic`");
}

}  // namespace
