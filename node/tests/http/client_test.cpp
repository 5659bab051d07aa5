// The outbound client against fake servers on 127.0.0.1: what a request
// puts on the wire, what comes back, every way an exchange fails, the one
// deadline, redirects, the address policy on resolved addresses (rebinding
// and redirects included) and the server certificate checks, with a CA made
// in the test.
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "http/fake_server.hpp"
#include "http/run_client.hpp"

namespace http {
namespace {

using http_test::fetch;
using http_test::FakeServer;
using http_test::redirect;
using http_test::reply;
using http_test::Seen;
using http_test::TableResolver;
using namespace std::chrono_literals;

// Runs one lookup to its end on an io_context of its own, so the future is ready when run()
// returns. A failed lookup and an empty answer both give "". The call uses up one of the answers
// set for the host, which the rebinding test relies on.
std::string first_answer(TableResolver& resolver, std::string host) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, resolver.resolve(std::move(host), 443), boost::asio::use_future);
  io.run();
  auto a = done.get();
  return a && !a->empty() ? a->front().to_string() : "";
}

TEST(HttpClient, RequestsReachTheServerAsSent) {
  // "Made" is not the standard phrase for 201, so the check on reason below shows that it was read
  // from the wire and not looked up from the status.
  FakeServer srv([](const Seen&) { return reply(201, R"({"ok":true})", "X-Reply: yes\r\n", "Made"); });
  auto got = fetch({.method = Method::post,
                    .url = srv.url("/ingest/envelope?x=1#frag"),
                    .headers = {{"Authorization", "Bearer s3cret"}, {"X-Signature", "abcd"}},
                    .body = R"({"msg_type":"BEACON"})",
                    .content_type = std::string(kJson)});
  ASSERT_TRUE(got) << got.error().report();
  EXPECT_EQ(got->status, 201u);
  EXPECT_EQ(got->reason, "Made");
  // Asked for in lower case although the server sends X-Reply: header lookup ignores case.
  EXPECT_EQ(got->header("x-reply"), "yes");
  EXPECT_EQ(got->body, R"({"ok":true})");
  // The response keeps the URL with its fragment, while the target on the wire, checked below,
  // ends before the '#'.
  EXPECT_EQ(got->url, srv.url("/ingest/envelope?x=1#frag"));

  // The server records a request before it writes the reply, so once fetch has returned an answer
  // the request is in this list.
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/ingest/envelope?x=1");
  // The port belongs in Host because it is not the default one for http.
  EXPECT_EQ(seen[0].header("Host"), fmt::format("127.0.0.1:{}", srv.port()));
  EXPECT_EQ(seen[0].header("User-Agent"), "pellum-node");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(seen[0].header("X-Signature"), "abcd");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The JSON body is 21 bytes: two braces, ten for the quoted key, one colon and eight for the
  // quoted value.
  EXPECT_EQ(seen[0].header("Content-Length"), "21");
  EXPECT_EQ(seen[0].body, R"({"msg_type":"BEACON"})");

  // A GET carries no body and no content type; an empty POST says so.
  ASSERT_TRUE(fetch({.url = srv.url("/agents/search?capability=a%20b")}));
  ASSERT_TRUE(fetch({.method = Method::post, .url = srv.url("/hosting/register")}));
  seen = srv.seen();
  // The list grows over the life of the server: the first POST, then the GET at index 1 and the
  // empty POST at index 2.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "GET");
  // The escape arrives as it was written, neither decoded to a space nor escaped again as %2520.
  EXPECT_EQ(seen[1].target, "/agents/search?capability=a%20b");
  EXPECT_FALSE(seen[1].has("Content-Type"));
  EXPECT_FALSE(seen[1].has("Content-Length"));
  EXPECT_EQ(seen[2].header("Content-Length"), "0");
  EXPECT_FALSE(seen[2].has("Content-Type"));
}

TEST(HttpClient, FailedExchanges) {
  // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so
  // nothing listens there any more and a connection to that port is refused.
  uint16_t dead_port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    dead_port = a.local_endpoint().port();
  }
  // One byte more than the max_body of 1000 used below, and announced in Content-Length.
  FakeServer big([](const Seen&) { return reply(200, std::string(1001, 'x')); });
  FakeServer chunked([](const Seen&) {
    // The chunk size 3e9 is hexadecimal for 1001 (3*256 + 14*16 + 9). With no Content-Length, the
    // client can notice the excess only from the chunks themselves.
    return fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n{}\r\n0\r\n\r\n",
                       std::string(1001, 'x'));
  });
  FakeServer garbage([](const Seen&) { return std::string("SMTP ready\r\n\r\n"); });
  // Promises 50 bytes, sends 5 and closes, so the end of the stream comes in the middle of the
  // body.
  FakeServer cut([](const Seen&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"); });
  // An empty string writes nothing and then closes the connection, unlike nullopt, which would
  // keep it open until the client's deadline.
  FakeServer closes([](const Seen&) { return std::string(); });
  // Target of the two bad-header cases. Its connection count, checked after the loop, shows that
  // they fail before the client connects.
  FakeServer untouched([](const Seen&) { return reply(200, ""); });
  struct Case {
    const char* name;
    Request request;
    ErrorKind kind;
    // A part of the expected message, not the whole: the full text may hold a port that differs
    // from run to run.
    std::string message;
  };
  const Case cases[] = {
      {"bad url", {.url = "not a url"}, ErrorKind::invalid_request, "invalid URL not a url"},
      {"scheme", {.url = "ftp://127.0.0.1/"}, ErrorKind::invalid_request, "unsupported URL"},
      {"header value", {.url = untouched.url(), .headers = {{"X-A", "v\r\nX-Injected: 1"}}}, ErrorKind::invalid_request,
       "invalid value of header 'X-A'"},
      {"header name", {.url = untouched.url(), .headers = {{"X A", "v"}}}, ErrorKind::invalid_request,
       "invalid header name"},
      {"refused", {.url = fmt::format("http://127.0.0.1:{}/", dead_port)}, ErrorKind::connect, "connect to"},
      {"unknown host", {.url = "http://nowhere.test/"}, ErrorKind::resolve, "resolve nowhere.test"},
      {"over the cap", {.url = big.url(), .max_body = 1000}, ErrorKind::body_too_large, "exceeds 1000 bytes"},
      {"chunked over the cap", {.url = chunked.url(), .max_body = 1000}, ErrorKind::body_too_large,
       "exceeds 1000 bytes"},
      {"not http", {.url = garbage.url()}, ErrorKind::receive, "read from"},
      {"cut short", {.url = cut.url()}, ErrorKind::receive, "read from"},
      {"no answer", {.url = closes.url()}, ErrorKind::receive, "read from"},
  };
  // No answers are set, so nowhere.test fails to resolve at once. The other hosts that get as far
  // as connecting are address literals.
  auto resolver = std::make_shared<TableResolver>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fetch(c.request, {.resolver = resolver});
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the EXPECTs below
    // let the loop go on.
    ASSERT_FALSE(got) << got->status;
    EXPECT_EQ(error_kind(got.error()), c.kind) << got.error().report();
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().report();
  }
  EXPECT_EQ(untouched.accepted(), 0) << "a refused header sends nothing";
  // The cap itself passes.
  EXPECT_TRUE(fetch({.url = big.url(), .max_body = 1001}));
}

// An HTTP error status is still a completed exchange: the result holds a Response, and only ok()
// tells 404 from success. An error result is kept for exchanges that fail.
TEST(HttpClient, ErrorStatusesAreAnswersAndTheirBodyCanBeLeftUnread) {
  FakeServer srv([](const Seen&) { return reply(404, "not here"); });
  auto read = fetch({.url = srv.url()});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 404u);
  EXPECT_FALSE(read->ok());
  EXPECT_EQ(read->body, "not here");
  // The status and reason still arrive when the body is skipped; body is then empty, just as it
  // would be for an empty reply.
  auto unread = fetch({.url = srv.url(), .read_error_body = false});
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->status, 404u);
  EXPECT_EQ(unread->reason, "Not Found");
  EXPECT_EQ(unread->body, "");
  EXPECT_EQ(unread->status_text(), "404 Not Found");
}

TEST(HttpClient, DiscardedBodiesAreNeverRead) {
  // A body past any cap: left unread, it costs nothing.
  FakeServer srv([](const Seen&) { return reply(200, std::string(100000, 'x')); });
  // The cap is 10 bytes against a body of 100000. Reading the body would end in body_too_large, so
  // a success shows that discard_body comes before the cap.
  auto got = fetch({.url = srv.url(), .max_body = 10, .discard_body = true});
  ASSERT_TRUE(got) << got.error().report();
  EXPECT_EQ(got->status, 200u);
  EXPECT_EQ(got->body, "");
}

TEST(HttpClient, StatusTextUsesTheStandardPhrase) {
  // The order of choice: a known status gives its standard phrase, even over the server's "Busy";
  // an unknown one such as 299 falls back to the server's reason; with neither, the number stands
  // alone without a trailing space.
  const std::vector<std::tuple<unsigned, std::string, std::string>> cases = {
      {503, "Busy", "503 Service Unavailable"},
      {200, "", "200 OK"},
      {299, "Odd", "299 Odd"},
      {299, "", "299"},
  };
  for (const auto& [status, reason, text] : cases) {
    Response r;
    r.status = status;
    r.reason = reason;
    EXPECT_EQ(r.status_text(), text);
  }
}

// One deadline covers the whole exchange, whichever step hangs.
TEST(HttpClient, DeadlineEndsAnyStep) {
  // The request is read but nullopt holds the connection open, so the client hangs while it waits
  // for the response head.
  FakeServer silent([](const Seen&) { return std::nullopt; });
  auto resolver = std::make_shared<TableResolver>();
  // A name with an empty list of answers never resolves, whereas a name that was not set at all
  // fails at once with a resolve error.
  resolver->answer("hangs.test", {});
  http_test::TestCa ca;
  // A listener that never accepts: the kernel completes the connection,
  // and the TLS handshake waits for an answer that never comes.
  boost::asio::io_context idle;
  boost::asio::ip::tcp::acceptor mute(idle, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto trust = TrustStore::from_pem(ca.cert_pem);
  ASSERT_TRUE(trust);
  // One URL for each step that can hang. The trust store goes to all three fetches but matters
  // only for https.
  const std::pair<const char*, std::string> cases[] = {
      {"response", silent.url()},
      {"lookup", "http://hangs.test/"},
      {"handshake", fmt::format("https://127.0.0.1:{}/", mute.local_endpoint().port())},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    auto start = std::chrono::steady_clock::now();
    auto got = fetch({.url = url, .timeout = 300ms}, {.trust = *trust, .resolver = resolver});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(error_kind(got.error()), ErrorKind::timeout) << got.error().report();
    // The lower bound shows that the client really waited, with 10 ms of slack for timers. The
    // upper one is loose for slow machines, yet well below the 10 seconds after which the fake
    // server drops an idle stream.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
  // The same address on another port is another origin, which is what the credentials check near
  // the end needs.
  FakeServer other([](const Seen&) { return reply(200, "elsewhere"); });
  // Declared before srv, whose handler reads it by reference on the server's thread: srv is
  // destroyed first and joins that thread while the string still exists.
  std::string other_url = other.url("/final");
  // /start takes two hops to its end, by 302 to /next?a=1 and by 307 to /last. /loop points to
  // itself and never ends.
  FakeServer srv([&](const Seen& r) -> std::optional<std::string> {
    if (r.target == "/start") return redirect(302, "/next?a=1");
    if (r.target == "/next?a=1") return redirect(307, "/last");
    if (r.target == "/last") return reply(200, "done");
    if (r.target == "/see-other") return redirect(303, "/last");
    if (r.target == "/away") return redirect(308, other_url);
    if (r.target == "/loop") return redirect(301, "/loop");
    return reply(404, "");
  });

  // Without max_redirects no redirect is followed, and the 302 itself is the answer, with its
  // Location as the server sent it.
  auto not_followed = fetch({.url = srv.url("/start")});
  ASSERT_TRUE(not_followed);
  EXPECT_EQ(not_followed->status, 302u);
  EXPECT_EQ(not_followed->header("Location"), "/next?a=1");

  auto followed = fetch({.url = srv.url("/start"), .max_redirects = 10});
  ASSERT_TRUE(followed) << followed.error().report();
  EXPECT_EQ(followed->status, 200u);
  EXPECT_EQ(followed->body, "done");
  // The final URL is reported, with the relative Location resolved against the server that sent
  // it.
  EXPECT_EQ(followed->url, srv.url("/last"));

  // A 302 turns a POST into a GET without its body; a 307 keeps both.
  ASSERT_TRUE(fetch({.method = Method::post, .url = srv.url("/start"), .body = "b", .content_type = "text/plain",
                     .max_redirects = 3}));
  auto seen = srv.seen();
  // One request from the fetch that did not follow, three from the one that did and three from
  // this POST. Index 4 is therefore the POST to /start and index 5 the hop after the 302.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[4].method, "POST");
  EXPECT_EQ(seen[5].method, "GET");
  EXPECT_EQ(seen[5].body, "");
  EXPECT_FALSE(seen[5].has("Content-Type"));
  ASSERT_TRUE(fetch({.method = Method::post, .url = srv.url("/next?a=1"), .body = "b", .content_type = "text/plain",
                     .max_redirects = 1}));
  seen = srv.seen();
  // Two more requests, to /next?a=1 and /last. Starting at the 307 keeps the 302 from turning the
  // POST into a GET first.
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[8].target, "/last");
  EXPECT_EQ(seen[8].method, "POST");
  EXPECT_EQ(seen[8].body, "b");
  EXPECT_EQ(seen[8].header("Content-Type"), "text/plain");

  ASSERT_TRUE(fetch({.method = Method::post, .url = srv.url("/see-other"), .body = "b", .max_redirects = 1}));
  // The last entry is the hop to /last: a 303 also turns the POST into a GET.
  EXPECT_EQ(srv.seen().back().method, "GET");

  // Leaving the origin drops the credentials, not the other headers.
  auto away = fetch({.method = Method::put,
                     .url = srv.url("/away"),
                     .headers = {{"Authorization", "Bearer s"}, {"X-Pellum-Agent-Id", "ab"}},
                     .body = "blob",
                     .max_redirects = 1});
  ASSERT_TRUE(away) << away.error().report();
  EXPECT_EQ(away->body, "elsewhere");
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_EQ(other.seen()[0].method, "PUT");
  EXPECT_EQ(other.seen()[0].body, "blob");
  EXPECT_FALSE(other.seen()[0].has("Authorization"));
  EXPECT_EQ(other.seen()[0].header("X-Pellum-Agent-Id"), "ab");
  // The first hop did carry the credentials, so they were dropped at the redirect and not left out
  // from the start. The last entry here is /away, as the second hop went to the other server.
  EXPECT_EQ(srv.seen().back().header("Authorization"), "Bearer s");

  // Taken first because the list already holds the requests of the earlier steps.
  size_t before = srv.seen().size();
  auto loop = fetch({.url = srv.url("/loop"), .max_redirects = 10});
  ASSERT_FALSE(loop);
  EXPECT_EQ(error_kind(loop.error()), ErrorKind::too_many_redirects);
  // The limit counts redirects, not requests: 1 + 10 = 11 are sent, and the redirect in the
  // eleventh reply is the one that fails.
  EXPECT_EQ(srv.seen().size() - before, 11u) << "the first request and ten redirects";
}

// The policy judges what the name resolves to at the time of the request,
// and the connection goes to exactly those addresses.
TEST(HttpClient, PolicyJudgesTheResolvedAddresses) {
  FakeServer srv([](const Seen&) { return reply(200, "hello"); });
  auto resolver = std::make_shared<TableResolver>();
  resolver->answer("agg.test", {{"127.0.0.1"}});
  // The loopback address comes first and would connect, so the refusal below shows that one bad
  // address is enough to refuse the whole answer.
  resolver->answer("public.test", {{"127.0.0.1", "93.184.216.34"}});
  std::vector<std::string> judged;
  // Logs all addresses in a loop of its own before it judges any, so the log is complete even when
  // the policy refuses.
  AddressPolicy loopback_only = [&](const Url& url, std::span<const boost::asio::ip::address> addrs) -> base::Status {
    for (const auto& a : addrs) judged.push_back(url.host + "=" + a.to_string());
    for (const auto& a : addrs) {
      if (!a.is_loopback()) return base::fail(fmt::format("{} is not loopback", a.to_string()));
    }
    return {};
  };

  auto named = fetch({.url = srv.url("/x", "agg.test"), .policy = loopback_only}, {.resolver = resolver});
  ASSERT_TRUE(named) << named.error().report();
  EXPECT_EQ(named->body, "hello");
  // Host carries the name from the URL, although the connection goes to the resolved address.
  EXPECT_EQ(srv.seen().at(0).header("Host"), fmt::format("agg.test:{}", srv.port()));
  // A single entry: the policy ran once for this request and saw just the one address.
  EXPECT_EQ(judged, std::vector<std::string>{"agg.test=127.0.0.1"});

  auto mixed = fetch({.url = srv.url("/x", "public.test"), .policy = loopback_only}, {.resolver = resolver});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(error_kind(mixed.error()), ErrorKind::refused_address);
  // Position 0 means that the full text starts with "refused ".
  EXPECT_EQ(mixed.error().to_string().find("refused "), 0u) << mixed.error().to_string();
  ASSERT_NE(mixed.error().cause(), nullptr) << "the policy's refusal is kept as the cause";
  EXPECT_NE(mixed.error().cause()->message().find("93.184.216.34 is not loopback"), std::string::npos);
  // Still the one request of the first fetch; the refused one never reached the server.
  EXPECT_EQ(srv.seen().size(), 1u);

  // Address literals are judged as they stand, without a lookup.
  judged.clear();
  ASSERT_TRUE(fetch({.url = srv.url("/y"), .policy = loopback_only}, {.resolver = resolver}));
  // For a literal the policy gets the same text as host and as address.
  EXPECT_EQ(judged, std::vector<std::string>{"127.0.0.1=127.0.0.1"});
  // The lookups of agg.test and public.test; the literal added none.
  EXPECT_EQ(resolver->asked().size(), 2u);
}

TEST(HttpClient, RebindingToAPrivateAddressIsRefused) {
  http_test::TestCa ca;
  // A valid certificate for the name from a trusted root, so the TLS checks would pass and only
  // the address policy can stop the request.
  auto leaf = ca.issue({"DNS:agg.test"});
  FakeServer srv([](const Seen&) { return reply(200, "[]"); }, &leaf);
  auto trust = TrustStore::from_pem(ca.cert_pem);
  ASSERT_TRUE(trust);
  // The first answer is public, every later one a form of loopback: a
  // NAT64 translator connects 64:ff9b::7f00:1 to 127.0.0.1.
  for (const std::string rebound : {"127.0.0.1", "::ffff:127.0.0.1", "64:ff9b::7f00:1", "64:ff9b:1::7f00:1"}) {
    SCOPED_TRACE(rebound);
    // A new resolver on each turn, because the answers are used up in order: the first lookup gets
    // the public address, the second the rebound one.
    auto resolver = std::make_shared<TableResolver>();
    resolver->answer("agg.test", {{"93.184.216.34"}, {rebound}});
    auto first = first_answer(*resolver, "agg.test");  // what an earlier check saw
    ASSERT_EQ(first, "93.184.216.34");

    auto got = fetch({.url = srv.url("/agents/search", "agg.test"), .policy = address_policy(AddressRules::aggregator)},
                     {.trust = *trust, .resolver = resolver});
    ASSERT_FALSE(got);
    EXPECT_EQ(error_kind(got.error()), ErrorKind::refused_address) << got.error().report();
    // The message names the address in the form the resolver gave, so an IPv4-mapped or NAT64
    // address is not shown as plain 127.0.0.1.
    EXPECT_NE(got.error().to_string().find("resolves to the local/private address " + rebound), std::string::npos)
        << got.error().report();
    // One server serves all turns, so zero here covers the earlier turns too.
    EXPECT_EQ(srv.accepted(), 0) << "nothing connects to the rebound address";
  }
}

TEST(HttpClient, EveryRedirectHopPassesThePolicy) {
  FakeServer inner([](const Seen&) { return reply(200, "secret"); });
  auto resolver = std::make_shared<TableResolver>();
  resolver->answer("outer.test", {{"127.0.0.1"}});
  resolver->answer("inner.test", {{"127.0.0.1"}});
  // Built before outer, whose handler captures it by reference and so needs it to live longer than
  // the server.
  std::string target = inner.url("/admin", "inner.test");
  FakeServer outer([&](const Seen&) { return redirect(302, target); });
  // Only outer.test may be reached: the redirect names a host the policy
  // refuses, whatever address it has.
  AddressPolicy only_outer = [](const Url& url, std::span<const boost::asio::ip::address>) -> base::Status {
    if (url.host != "outer.test") return base::fail("host not allowed");
    return {};
  };
  auto got = fetch({.url = outer.url("/", "outer.test"), .max_redirects = 10, .policy = only_outer},
                   {.resolver = resolver});
  ASSERT_FALSE(got);
  EXPECT_EQ(error_kind(got.error()), ErrorKind::refused_address);
  // The first hop passed the policy and was answered; the refusal came at the second, before any
  // connection to the inner server.
  EXPECT_EQ(outer.seen().size(), 1u);
  EXPECT_EQ(inner.accepted(), 0);
}

TEST(HttpClient, ServerCertificateChecks) {
  http_test::TestCa ca;
  http_test::TestCa stranger("someone else's root");
  auto for_ip = ca.issue({"IP:127.0.0.1"});
  auto for_name = ca.issue({"DNS:agg.test"});
  auto for_other_name = ca.issue({"DNS:other.test"});
  // Both ends of the validity period lie in the past. The certificate names the address and the
  // host, so its age is the only thing wrong with it.
  auto expired = ca.issue({"IP:127.0.0.1", "DNS:agg.test"}, -7200, -3600);
  // Valid in time and in both names; only the root that signed it is missing from the trust store.
  auto by_stranger = stranger.issue({"IP:127.0.0.1", "DNS:agg.test"});
  auto trust = TrustStore::from_pem(ca.cert_pem);
  ASSERT_TRUE(trust);
  auto resolver = std::make_shared<TableResolver>();
  resolver->answer("agg.test", {{"127.0.0.1"}});

  struct Case {
    const char* name;
    // Points at one of the certificates above, which must outlive the table.
    const http_test::KeyedCert* cert;
    std::string host;  // in the URL
    bool passes;
  };
  const Case cases[] = {
      {"address in the certificate", &for_ip, "127.0.0.1", true},
      {"name in the certificate", &for_name, "agg.test", true},
      {"address not in a name certificate", &for_name, "127.0.0.1", false},
      {"name not in an address certificate", &for_ip, "agg.test", false},
      {"another name", &for_other_name, "agg.test", false},
      {"expired", &expired, "agg.test", false},
      {"unknown root", &by_stranger, "agg.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so its list of requests starts empty.
    FakeServer srv([](const Seen&) { return reply(200, "ok"); }, c.cert);
    auto got = fetch({.url = srv.url("/", c.host)}, {.trust = *trust, .resolver = resolver});
    if (c.passes) {
      ASSERT_TRUE(got) << got.error().report();
      EXPECT_EQ(got->body, "ok");
      EXPECT_EQ(srv.seen().size(), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(error_kind(got.error()), ErrorKind::tls) << got.error().report();
      EXPECT_TRUE(srv.seen().empty()) << "no request goes to a server that fails the check";
    }
  }
  // Text without a certificate is an error, not a trust store that is merely empty.
  EXPECT_FALSE(TrustStore::from_pem("not a certificate"));
}

}  // namespace
}  // namespace http
