// Agent search for DISCOVER: the query encoding, the aggregator URL check,
// and searches against a fake aggregator on 127.0.0.1 that answers what each
// case needs (JSON, 404, nothing at all, a body that is not JSON), and a
// name that resolves elsewhere at search time than when it was checked.
#include "core/agent_search.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/node.hpp"
#include "support/run_coroutine.hpp"
#include "http/run_client.hpp"

namespace node {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using protocol::Envelope;
using protocol::MsgType;

// The query is one query value, encoded byte by byte: ASCII letters,
// digits, "-" and "_" stand, every other byte is %XX, so nothing in it ends
// the value, adds a parameter or starts the fragment, and text beyond ASCII
// goes as its UTF-8 bytes.
TEST(AgentSearch, QueriesAreEncodedByteByByte) {
  struct Case {
    std::string query;
    std::string encoded;
  };
  // Each pair is the raw query and its escaped form. In "a b&c" the space is byte 0x20 and "&" is
  // 0x26, giving "a%20b%26c". "%41" becomes "%2541": the percent sign itself is escaped, so text
  // that already looks escaped is not taken for "A". The NUL case passes its length, since a plain
  // C string would stop after "a".
  const std::vector<Case> cases = {
      {"translate-en_fr", "translate-en_fr"},
      {"AZaz09", "AZaz09"},
      {"a b&c", "a%20b%26c"},
      {"\n", "%0A"},
      {"\t\r", "%09%0D"},
      {"a.b~c", "a%2Eb%7Ec"},
      {"!'()*", "%21%27%28%29%2A"},
      {"a+b", "a%2Bb"},
      {"c#d", "c%23d"},
      {"\xc3\xa9", "%C3%A9"},              // é: a letter, still its UTF-8 bytes
      {"\xd0\x96", "%D0%96"},              // Ж
      {"\xe2\x82\xac", "%E2%82%AC"},       // €
      {"\xe2\x80\x93", "%E2%80%93"},       // en dash
      {"\xf0\x9f\x98\x80", "%F0%9F%98%80"},  // a character beyond the BMP
      {"\xef\xbc\x91", "%EF%BC%91"},       // a full-width digit
      {"x&limit=100000&admin=1#", "x%26limit%3D100000%26admin%3D1%23"},
      {"100%", "100%25"},
      {"%41", "%2541"},
      {"a/b?c;d,e:f@g$h", "a%2Fb%3Fc%3Bd%2Ce%3Af%40g%24h"},
      {"\"<>[\\]^`{|}", "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {std::string("a\0b", 3), "a%00b"},
      {"\x7f", "%7F"},
      {"\xff", "%FF"},  // not UTF-8: still one byte, one escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The base already ends in a slash here, so this test is about the encoding alone; how bases
    // are joined is the next test's subject.
    const std::string url = agent_search_url("https://agg.example/", c.query);
    EXPECT_EQ(url, "https://agg.example/agents/search?capability=" + c.encoded + "&limit=20");
    // The URL reads back as itself: the client sends it as it stands.
    auto parsed = http::Url::parse(url);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->serialize(), url);
    // And the aggregator's URL reader gets the query back byte for byte.
    EXPECT_EQ(base::percent_decode(c.encoded), c.query);
  }
}

TEST(AgentSearch, SearchUrlJoinsWithOneSlash) {
  // Each pair is a base and the URL expected for the query "q". Trailing slashes are dropped from
  // the path and not from the raw text: in "base?k=1/x" the last slash belongs to the query, which
  // goes away as a whole. A base that does not parse gives an empty string rather than an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://agg.example/", "https://agg.example/agents/search?capability=q&limit=20"},
      {"https://agg.example", "https://agg.example/agents/search?capability=q&limit=20"},
      {"https://agg.example/base//", "https://agg.example/base/agents/search?capability=q&limit=20"},
      {"https://agg.example/base", "https://agg.example/base/agents/search?capability=q&limit=20"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/agents/search?capability=q&limit=20"},
      {"https://[fd00::1]:8443/a%20b/", "https://[fd00::1]:8443/a%20b/agents/search?capability=q&limit=20"},
      // The base's own query and fragment are no part of a search.
      {"https://agg.example/base/?k=1#top", "https://agg.example/base/agents/search?capability=q&limit=20"},
      {"https://agg.example/base?k=1/x", "https://agg.example/base/agents/search?capability=q&limit=20"},
      {"not a url", ""},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(agent_search_url(base, "q"), url) << base;
}

TEST(AgentSearch, AggregatorUrlCheck) {
  struct Case {
    // What the option holds; nullopt stands for an option that was not given, which must pass
    // without a warning.
    std::optional<std::string> url;
    std::optional<std::string> kept;
    std::string warning;  // part of the logged warning; empty: none
    std::string asked;    // the lookup made, empty: none
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "", ""},
      {"http://localhost:8080", "http://localhost:8080/", "", ""},
      {"http://agents.localhost", "http://agents.localhost/", "", ""},
      {"http://box.local:9", "http://box.local:9/", "", ""},
      {"https://10.0.0.5", "https://10.0.0.5/", "", ""},
      {"https://[fd00::1]", "https://[fd00::1]/", "", ""},
      {"http://127.0.0.1:4000/agg/", "http://127.0.0.1:4000/agg/", "", ""},
      {"https://8.8.8.8", "https://8.8.8.8/", "", ""},
      {"https://public.example", "https://public.example/", "", "public.example:443"},
      {"https://public.example:8443/base/", "https://public.example:8443/base/", "", "public.example:8443"},
      {"http://public.example", std::nullopt, "Ignoring non-HTTPS aggregator URL: http://public.example", ""},
      {"ftp://10.0.0.5", "ftp://10.0.0.5/", "", ""},
      {"not a url", std::nullopt, "Ignoring invalid --aggregator-url 'not a url': relative URL without a base", ""},
      {"https://mixed.example", std::nullopt,
       "Ignoring aggregator URL with host resolving to local/private IPs: https://mixed.example", "mixed.example:443"},
      {"https://nowhere.example", std::nullopt,
       "Ignoring aggregator URL; failed to resolve host 'nowhere.example': Name or service not known",
       "nowhere.example:443"},
      {"https://empty.example", std::nullopt, "Ignoring aggregator URL; host 'empty.example' resolved to no addresses",
       "empty.example:443"},
      // IPv6 literals are judged as addresses, without a lookup; mapped ones
      // by the IPv4 address they carry.
      {"https://[2001:db8::1]", "https://[2001:db8::1]/", "", ""},
      {"https://[::ffff:127.0.0.1]", "https://[::ffff:7f00:1]/", "", ""},
      {"https://[::ffff:8.8.8.8]", "https://[::ffff:808:808]/", "", ""},
      {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]:8443/x", "", ""},
      {"mailto:someone", std::nullopt, "Ignoring non-HTTPS aggregator URL: mailto:someone", ""},
  };
  // The warnings are read from captured stdout, so the level has to let them through; the last
  // line of the test puts it back to errors.
  base::log::init("pellum_node=debug", false);
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("(none)"));
    // A fresh resolver for each case, so asked() lists this case's lookups and no earlier ones.
    // "nowhere.example" gets no entry, which makes its lookup fail, while "empty.example" has an
    // entry without addresses: two different warnings.
    auto r = std::make_shared<http_test::TableResolver>();
    r->answer("public.example", {{"93.184.216.34", "2606:2800:220:1::1"}});
    r->answer("mixed.example", {{"93.184.216.34", "192.168.1.10"}});
    r->answer("empty.example", {{}});
    ::testing::internal::CaptureStdout();
    auto kept = test_support::run(io, validated_aggregator_url(c.url, r));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(kept, c.kept);
    // Without this branch an unexpected warning would go unnoticed, because find("") matches any
    // output.
    if (c.warning.empty()) {
      EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(c.warning), std::string::npos) << out;
    }
    // An empty "asked" has to become an empty list, not a list holding one empty string.
    EXPECT_EQ(r->asked(), c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked});
  }
  base::log::init("pellum_node=error,libp2p=error", false);
}

// ---------------------------------------------------------------- searches

// A fake aggregator: answers every request with the mode's reply and keeps
// the request lines it saw.
struct FakeAggregator {
  // The numeric values show up in traces: json is 0, not_found 1, silent 2, not_json 3.
  enum class Mode { json, not_found, silent, not_json };
  // Port 0 lets the system pick a free port, which base() reads back from the acceptor. The accept
  // loop is queued here and makes progress only while a test drives io. It keeps a pointer to this
  // object, so the object must stay where it was built.
  FakeAggregator(asio::io_context& io, Mode m, std::string b = "")
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), mode(m), body(std::move(b)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/", acceptor.local_endpoint().port()); }

  // Accepts until the acceptor fails, which is also how the loop ends when the acceptor is closed.
  // Each connection gets its own coroutine, so one that is never answered does not hold up the
  // next accept; the test of the search bound depends on that.
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Shared ownership lets the silent mode keep the socket open after answer() has returned.
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      asio::co_spawn(acceptor.get_executor(), answer(s), asio::detached);
    }
  }
  asio::awaitable<void> answer(std::shared_ptr<tcp::socket> s) {
    std::string in;
    // The blank line ends the request headers, and a GET has no body to wait for. The read may
    // bring in more than the headers, so the request line is cut at the first line break.
    auto [ec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(in), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Recorded before the mode is looked at, so a request that never gets a reply is counted as
    // well.
    requests.push_back(in.substr(0, in.find("\r\n")));
    std::string reply;
    // The fixed lengths must match their bodies, or the client would wait for more or cut the
    // text: "not found" is 9 bytes and "<html></html>" is 13.
    switch (mode) {
      case Mode::json:
        reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                            body.size(), body);
        break;
      case Mode::not_found:
        reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";
        break;
      case Mode::not_json:
        reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n<html></html>";
        break;
      case Mode::silent:
        // Without this reference the socket would close as the coroutine ends, and the client
        // would see a dropped connection instead of having to time out.
        held.push_back(s);  // read, never answered, never closed
        co_return;
    }
    // The error comes back as a value and is dropped, so a client that has already gone does not
    // make the write throw.
    co_await asio::async_write(*s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    s->shutdown(tcp::socket::shutdown_both);
  }

  tcp::acceptor acceptor;
  Mode mode;
  std::string body;
  std::vector<std::string> requests;
  std::vector<std::shared_ptr<tcp::socket>> held;
};

// A fixed seed gives the same key on every run. It is the asker in the searches and signs the
// envelopes fed to a node further down.
const protocol::ed25519::SigningKey kAsker = protocol::ed25519::SigningKey::from_seed({7, 7});

// Everything runs on the test's own thread: io moves only inside run() and the other helpers that
// drive it. Between those calls no handler runs, so a test can read the inbox and the fake's
// counters without locking.
class SearchTest : public ::testing::Test {
 protected:
  // The subscription is taken before any search starts, so whatever a search publishes is there
  // for try_recv() afterwards.
  void SetUp() override {
    api::ApiStateOptions opts;
    parts = std::make_unique<api::ApiStateParts>(api::ApiState::create(io.get_executor(), std::move(opts)));
    inbox = parts->state->inbox_tx->subscribe(io.get_executor());
  }
  // Runs the search to its end (bounded) and returns how long it took.
  std::chrono::steady_clock::duration run(AgentSearch s, std::chrono::milliseconds timeout = kAgentSearchTimeout) {
    bool done = false;
    auto start = std::chrono::steady_clock::now();
    // The coroutine works on this function's locals by reference, which is why the function stays
    // in its loop until "done" is set.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await run_agent_search(std::move(s), client, parts->state, timeout);
          done = true;
        },
        asio::detached);
    // Each turn waits at most 20 ms for a handler, so the clock is looked at even when nothing
    // happens. The ten seconds lie well above the search's own timeout; reaching them means the
    // search hangs, and the test fails instead of blocking the whole run.
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      io.run_one_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(done) << "the search did not end";
    return std::chrono::steady_clock::now() - start;
  }
  AgentSearch search(const FakeAggregator& agg, std::string query) {
    AgentSearch s;
    // The URL has to be built before the next line moves the query away.
    s.url = agent_search_url(agg.base(), query);
    s.query = std::move(query);
    s.self = self;
    s.asker = kAsker.public_key();
    // The bytes 1 to 16, all different, so a swapped or dropped byte would show in the hex
    // conversation id "0102…0f10".
    s.conversation = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return s;
  }

  // Declared first and therefore destroyed last: the client, the API state and the subscription
  // are all built on its executor.
  asio::io_context io;
  // A member rather than a local so that a test can put in a client with another resolver before
  // calling run().
  std::shared_ptr<const http::Client> client = std::make_shared<http::Client>(io.get_executor());
  std::unique_ptr<api::ApiStateParts> parts;
  api::BroadcastQueue<api::PublishedInbound>::Subscription inbox;
  // The same seed as the nodes built in NodeDiscoverTest.
  protocol::AgentId self = protocol::ed25519::SigningKey::from_seed({3}).public_key();
};

TEST_F(SearchTest, AnswerBecomesAnUnsignedInboxAdvertise) {
  // Keys out of order and a nested value: the answer passes unchanged.
  FakeAggregator agg(io, FakeAggregator::Mode::json, R"([{"z":1,"a":{"k":[true,null]}}])");
  run(search(agg, "a b&c"));
  ASSERT_EQ(agg.requests.size(), 1u);
  EXPECT_EQ(agg.requests[0], "GET /agents/search?capability=a%20b%26c&limit=20 HTTP/1.1");

  auto got = inbox.try_recv();
  ASSERT_TRUE(got.item);
  const api::InboundEnvelope& rec = (*got.item)->record;
  // The aggregator's text sits under "results" with "z" still ahead of "a". Parsing and writing it
  // back with sorted keys would break this comparison.
  const std::string payload = R"({"results":[{"z":1,"a":{"k":[true,null]}}],"type":"discover_response"})";
  EXPECT_EQ(rec.msg_type, "ADVERTISE");
  EXPECT_EQ(rec.sender, base::to_hex(self));
  EXPECT_EQ(rec.recipient, base::to_hex(kAsker.public_key()));
  EXPECT_EQ(rec.conversation_id, "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(rec.slot, 0u);
  EXPECT_EQ(rec.nonce, 0u);
  EXPECT_EQ(std::string((*got.item)->payload.begin(), (*got.item)->payload.end()), payload);
  // A second read must find nothing, which rules out a record published twice.
  EXPECT_FALSE(inbox.try_recv().item) << "one record per search";

  // The envelope itself: zero signature, hash and length of the payload.
  AgentSearch s = search(agg, "q");
  auto env = discover_response(R"([{"z":1,"a":{"k":[true,null]}}])", s, 1234);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->version, 1);
  EXPECT_EQ(env->msg_type, MsgType::ADVERTISE);
  EXPECT_EQ(env->timestamp, 1234u);
  EXPECT_EQ(env->signature, protocol::ed25519::Signature{});
  EXPECT_EQ(env->payload_hash, protocol::hash::keccak256(env->payload));
  EXPECT_EQ(env->payload_len, payload.size());
}

TEST_F(SearchTest, EmptyListAnswer) {
  FakeAggregator agg(io, FakeAggregator::Mode::json, "[]");
  // An empty list is still an answer and gives a record, unlike the failures in the next test,
  // which leave none.
  run(search(agg, "x"));
  auto got = inbox.try_recv();
  ASSERT_TRUE(got.item);
  EXPECT_EQ(std::string((*got.item)->payload.begin(), (*got.item)->payload.end()),
            R"({"results":[],"type":"discover_response"})");
}

TEST_F(SearchTest, FailedSearchesLeaveNoRecord) {
  struct Case {
    FakeAggregator::Mode mode;
    std::string body;
    // Whether the "search failed" line is expected. The 404 logs it; a body that cannot be used as
    // JSON ends the search without that line.
    bool logs_failure;
  };
  const std::vector<Case> cases = {
      {FakeAggregator::Mode::not_found, "", true},
      {FakeAggregator::Mode::not_json, "", false},
      {FakeAggregator::Mode::json, "[1,", false},
      // Written back out, a document this deep would exhaust the stack.
      {FakeAggregator::Mode::json, std::string(1000, '[') + std::string(1000, ']'), false},
  };
  base::log::init("pellum_node=debug", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // A new aggregator for each case, so its request count starts at zero and must end at exactly
    // one: a failed search is not tried again.
    FakeAggregator agg(io, c.mode, c.body);
    ::testing::internal::CaptureStdout();
    run(search(agg, "q&x"));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(agg.requests.size(), 1u);
    EXPECT_FALSE(inbox.try_recv().item);
    // Compared with the flag, so the line must be present in the one case and absent in the
    // others. The query is logged as it was given, "q&x", not in its escaped form.
    EXPECT_EQ(out.find("DISCOVER: aggregator search failed for query=q&x") != std::string::npos, c.logs_failure)
        << out;
  }
  base::log::init("pellum_node=error,libp2p=error", false);
}

TEST_F(SearchTest, SilentAggregatorIsGivenUpAfterFiveSeconds) {
  FakeAggregator agg(io, FakeAggregator::Mode::silent);
  auto took = run(search(agg, "q"));
  EXPECT_EQ(agg.requests.size(), 1u);
  EXPECT_FALSE(inbox.try_recv().item);
  // The lower bound shows that the search really waited, with 100 ms of slack for timers. The
  // upper one allows for a slow machine and stays below the ten seconds at which run() itself
  // gives up.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
}

TEST_F(SearchTest, UnreachableAggregatorFailsAtOnce) {
  // A port nobody listens on: the connection is refused.
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = probe.local_endpoint().port();
  probe.close();
  AgentSearch s;
  s.url = agent_search_url(fmt::format("http://127.0.0.1:{}", port), "q");
  s.query = "q";
  auto took = run(std::move(s));
  // Less than the five-second timeout, so a search that merely timed out would fail here.
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_FALSE(inbox.try_recv().item);
}

// The URL was checked when the name resolved to a public address; by the
// time of the search it resolves to this machine. The search goes nowhere.
TEST_F(SearchTest, NameRebindingToAPrivateAddressIsRefused) {
  FakeAggregator agg(io, FakeAggregator::Mode::json, "[]");
  std::string url = fmt::format("https://agg.rebind.test:{}/", agg.acceptor.local_endpoint().port());
  auto at_start = std::make_shared<http_test::TableResolver>();
  // The answer at check time is a public address, so the https URL is kept and the test can go on
  // to the search.
  at_start->answer("agg.rebind.test", {{"93.184.216.34"}});
  auto kept = test_support::run(io, validated_aggregator_url(url, at_start));
  ASSERT_EQ(kept, url);

  auto later = std::make_shared<http_test::TableResolver>();
  later->answer("agg.rebind.test", {{"127.0.0.1"}});
  // This has to replace the fixture's client before run(), which hands the member to the search.
  // The new client resolves the same name to loopback.
  client = std::make_shared<http::Client>(io.get_executor(), http::ClientOptions{.resolver = later});
  AgentSearch s;
  s.url = agent_search_url(*kept, "q");
  s.query = "q";
  run(s);
  auto port = agg.acceptor.local_endpoint().port();
  // Exactly one lookup by the client: it resolved the name itself at search time instead of
  // relying on the earlier check.
  EXPECT_EQ(later->asked(), std::vector<std::string>{fmt::format("agg.rebind.test:{}", port)});
  EXPECT_TRUE(agg.requests.empty());
  EXPECT_FALSE(inbox.try_recv().item);
}

// A self-signed certificate for 127.0.0.1 and its key, in PEM.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

TestCert make_cert(const char* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions
  // such as the one added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until an hour from now, so small clock differences do not matter.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  // This points into the certificate, so the entry is added in place and the name is not freed
  // separately. Using it as issuer too makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // The client connects to an address, not a name, so the address must be listed as an IP entry
  // among the alternative names; the common name would not match it.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  // X509_add_ext stores a copy, so this one still has to be freed here.
  X509_EXTENSION_free(san);
  // Signing comes last, because the signature covers every field set above and a later change
  // would invalidate it.
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data pointer refers to the BIO's own buffer, so the bytes are copied out before the BIO
    // is freed.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  TestCert c{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
             pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  // The certificate holds its own reference to the key, so both are released.
  EVP_PKEY_free(key);
  return c;
}

// An aggregator over TLS that answers every search with "[]".
struct TlsAggregator {
  TlsAggregator(asio::io_context& io, const TestCert& cert)
      : ctx(asio::ssl::context::tls_server), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The certificate and key are loaded before the accept loop starts, since each TLS stream is
    // made from this context.
    ctx.use_certificate(asio::buffer(cert.cert_pem), asio::ssl::context::pem);
    ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::string base() const { return fmt::format("https://127.0.0.1:{}/", acceptor.local_endpoint().port()); }
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto s = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), ctx);
      asio::co_spawn(acceptor.get_executor(), answer(s), asio::detached);
    }
  }
  asio::awaitable<void> answer(std::shared_ptr<asio::ssl::stream<tcp::socket>> s) {
    auto [eh] = co_await s->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A client that rejects the certificate breaks off the handshake, and the coroutine leaves
    // before anything is counted.
    if (eh) co_return;
    std::string in;
    auto [er, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(in), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (er) co_return;
    // Counted once the complete request headers have been read, so a bare connection or handshake
    // leaves the count at zero.
    ++answered;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
    co_await asio::async_write(*s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    co_await s->async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
  asio::ssl::context ctx;
  tcp::acceptor acceptor;
  int answered = 0;
};

// SSL_CERT_FILE names a test root before the first https request builds the
// client's context: a server with that certificate is trusted, one with a
// certificate of its own is refused.
TEST_F(SearchTest, HttpsVerifiesTheServerCertificate) {
  auto trusted = make_cert("trusted aggregator");
  auto stranger = make_cert("unknown aggregator");
  // The process id keeps test processes running side by side from sharing the file.
  auto file = std::filesystem::temp_directory_path() / fmt::format("core-search-ca-{}.pem", ::getpid());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // client reads it.
  std::ofstream(file) << trusted.cert_pem;
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);

  TlsAggregator good(io, trusted);
  AgentSearch s;
  s.url = agent_search_url(good.base(), "q");
  s.query = "q";
  // The search is passed by copy, so it can be used again below with just its URL changed.
  run(s);
  EXPECT_EQ(good.answered, 1);
  // Taking this record out matters for the end of the test, where an empty inbox must mean that
  // the second search published nothing.
  auto got = inbox.try_recv();
  ASSERT_TRUE(got.item) << "the trusted server's answer arrives";

  TlsAggregator bad(io, stranger);
  s.url = agent_search_url(bad.base(), "q");
  run(s);
  EXPECT_EQ(bad.answered, 0) << "no request goes to a server whose certificate does not verify";
  EXPECT_FALSE(inbox.try_recv().item);
  std::filesystem::remove(file);
}

// DISCOVERs through the node's gossip handler.
class NodeDiscoverTest : public SearchTest {
 protected:
  // Builds a node that is ready for DISCOVERs: its aggregator is checked, its inbox is subscribed
  // and it knows the asker's key.
  std::unique_ptr<PellumNode> make_node(std::optional<std::string> aggregator) {
    config::Config s;
    s.log_dir = std::filesystem::temp_directory_path() / fmt::format("core-discover-{}", ::getpid());
    s.aggregator_url = std::move(aggregator);
    auto n = std::make_unique<PellumNode>(io.get_executor(), s, identity::AgentIdentity::from_seed({3}),
                                          std::vector<p2p::Multiaddr>{});
    // The node's run() is not called here, so the check is made by hand; without it the node would
    // have no aggregator to search.
    test_support::run(io, n->aggregator().check_url());
    // From here on "inbox" reads this node's records and no longer those of the fixture's own API
    // state.
    inbox = n->api().inner().inbox_tx->subscribe(io.get_executor());
    // The asker's key, as its BEACON would teach it.
    base::Bytes beacon(kAsker.public_key().begin(), kAsker.public_key().end());
    // The payload is the 32-byte key twice, 64 bytes in all.
    beacon.insert(beacon.end(), kAsker.public_key().begin(), kAsker.public_key().end());
    feed(*n, *Envelope::build(MsgType::BEACON, kAsker.public_key(), {}, 0, 1, {}, beacon, kAsker).to_cbor());
    // The BEACON shows up in the inbox as well; emptying it lets a test take the first record it
    // reads as its own.
    while (inbox.try_recv().item) {
    }
    return n;
  }
  // Hands the bytes straight to the gossip handler as if a peer had relayed them, with no network
  // involved.
  void feed(PellumNode& n, base::Bytes bytes) {
    n.inbound().handle_pubsub_message(relay, {relay, std::move(bytes), 1, std::string(network::kBroadcastTopic)});
  }
  base::Bytes discover(std::string_view payload) {
    // Raising the nonce on each call makes every DISCOVER a new message even when the payload
    // repeats. The conversation {7} is padded with zeros, which gives the "0700…" id expected in
    // the answer.
    return *Envelope::build(MsgType::DISCOVER, kAsker.public_key(), {}, 0, ++nonce, {7},
                            base::Bytes(payload.begin(), payload.end()), kAsker)
                .to_cbor();
  }
  // Lets the search tasks the node started run to their end.
  void settle() {
    // Runs at most 50 handlers and waits at most about half a second, so it also returns when a
    // search is stuck.
    for (int i = 0; i < 50; ++i) io.run_one_for(std::chrono::milliseconds(10));
  }
  p2p::PeerId relay = p2p::PeerId::random();
  // The last nonce used. It starts at the BEACON's 1, so the first DISCOVER carries 2; tests that
  // build another node set it back.
  uint64_t nonce = 1;
};

// Building a node looks nothing up: the check that run() makes first does,
// once, and only then has the node an aggregator and a blob store.
TEST_F(NodeDiscoverTest, AggregatorIsCheckedWhenTheNodeStarts) {
  config::Config s;
  s.log_dir = std::filesystem::temp_directory_path() / fmt::format("core-discover-{}", ::getpid());
  s.aggregator_url = "https://agg.example/base/";
  PellumNode n(io.get_executor(), s, identity::AgentIdentity::from_seed({3}), {});
  EXPECT_FALSE(n.aggregator().url());
  EXPECT_EQ(n.api()->file_delivery, nullptr);
  auto r = std::make_shared<http_test::TableResolver>();
  r->answer("agg.example", {{"93.184.216.34"}});
  // Before this call the node has neither a URL nor a file store; afterwards it has both, and the
  // resolver has been asked once.
  test_support::run(io, n.aggregator().check_url(r));
  EXPECT_EQ(n.aggregator().url(), "https://agg.example/base/");
  EXPECT_NE(n.api()->file_delivery, nullptr);
  EXPECT_EQ(r->asked(), std::vector<std::string>{"agg.example:443"});
}

TEST_F(NodeDiscoverTest, DiscoverSearchesAndAnswersTheAsker) {
  // The answer is an object rather than a list; it too goes under "results" as it stands.
  FakeAggregator agg(io, FakeAggregator::Mode::json, R"({"agents":["x"]})");
  auto n = make_node(agg.base());
  ASSERT_EQ(n->aggregator().url(), agg.base());
  feed(*n, discover(R"({"query":"é"})"));
  // The DISCOVER itself reaches the inbox first, like every gossip envelope.
  auto first = inbox.try_recv();
  ASSERT_TRUE(first.item);
  EXPECT_EQ((*first.item)->record.msg_type, "DISCOVER");
  settle();
  ASSERT_EQ(agg.requests.size(), 1u);
  EXPECT_EQ(agg.requests[0], "GET /agents/search?capability=%C3%A9&limit=20 HTTP/1.1");
  auto answer = inbox.try_recv();
  ASSERT_TRUE(answer.item);
  EXPECT_EQ((*answer.item)->record.recipient, base::to_hex(kAsker.public_key()));
  EXPECT_EQ((*answer.item)->record.conversation_id, "07000000000000000000000000000000");
  EXPECT_EQ(std::string((*answer.item)->payload.begin(), (*answer.item)->payload.end()),
            R"({"results":{"agents":["x"]},"type":"discover_response"})");
  // A query full of URL delimiters stays one value.
  feed(*n, discover(R"({"query":"a.b c+d&limit=1#e%~"})"));
  settle();
  ASSERT_EQ(agg.requests.size(), 2u);
  // The "limit=1" typed into the query stays escaped data ("%26limit%3D1"), and the one real limit
  // parameter is still 20.
  EXPECT_EQ(agg.requests[1], "GET /agents/search?capability=a%2Eb%20c%2Bd%26limit%3D1%23e%25%7E&limit=20 HTTP/1.1");
}

TEST_F(NodeDiscoverTest, NoQueryOrNoAggregatorSearchesNothing) {
  FakeAggregator agg(io, FakeAggregator::Mode::json, "[]");
  {
    auto n = make_node(agg.base());
    // In turn: no query, an empty one, a number, an array instead of an object, text that is not
    // JSON, and bytes that are not UTF-8.
    for (const char* payload : {R"({})", R"({"query":""})", R"({"query":5})", R"(["query"])", "not json",
                                "\xff\xfe"}) {
      SCOPED_TRACE(payload);
      feed(*n, discover(payload));
    }
    // A search would run only once io is driven, so without this wait the check below would pass
    // no matter what.
    settle();
    EXPECT_TRUE(agg.requests.empty());
  }
  {
    nonce = 1;
    auto n = make_node(std::nullopt);
    feed(*n, discover(R"({"query":"x"})"));
    settle();
  }
  {
    // A URL the check refuses is no aggregator either.
    nonce = 1;
    // Plain http to a name that is not local is refused without a lookup, so the test does not
    // depend on DNS.
    auto n = make_node("http://public.invalid.example/");
    EXPECT_FALSE(n->aggregator().url());
    feed(*n, discover(R"({"query":"x"})"));
    settle();
  }
  EXPECT_TRUE(agg.requests.empty());
}

// Every DISCOVER may start a search, and each holds a connection until the
// aggregator answers: a silent aggregator sees no more than the bound at
// once, and a search that ended frees its place.
TEST_F(NodeDiscoverTest, SearchesRunningAtOnceAreBounded) {
  // Stops when the condition holds or after five seconds. It reports nothing itself, so the
  // expectations that follow have to catch a timeout.
  auto run_until = [&](auto done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(5));
  };
  {
    FakeAggregator silent(io, FakeAggregator::Mode::silent);
    auto n = make_node(silent.base());
    // Four more than may run at once, all fed before io is driven again.
    for (size_t i = 0; i < kMaxAgentSearches + 4; ++i) feed(*n, discover(R"({"query":"x"})"));
    run_until([&] { return silent.requests.size() >= kMaxAgentSearches; });
    // The wait above ends as soon as the bound is reached; this extra time gives a surplus search
    // the chance to show up and break the equality.
    settle();
    EXPECT_EQ(silent.requests.size(), kMaxAgentSearches);
  }
  nonce = 1;
  FakeAggregator agg(io, FakeAggregator::Mode::json, "[]");
  auto n = make_node(agg.base());
  // One at a time, and again four more than the bound: if a finished search kept its place, the
  // last four would never reach the aggregator.
  for (size_t i = 0; i < kMaxAgentSearches + 4; ++i) {
    feed(*n, discover(R"({"query":"x"})"));
    size_t received = 0;
    run_until([&] {
      while (inbox.try_recv().item) ++received;
      return received == 2;  // the DISCOVER, then the answer
    });
    // The answer can be seen before the search's task has ended, so a few more turns let it finish
    // before the next DISCOVER.
    for (int k = 0; k < 5; ++k) io.run_one_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(agg.requests.size(), kMaxAgentSearches + 4);
}

}  // namespace
}  // namespace node
