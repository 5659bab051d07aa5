/*
 * Runs the skill downloader against a local TLS server and checks what it returns or which kind of
 * error it gives. Each download call builds its own client, which trusts only the fixture's CA and
 * resolves names from a fixed table, so nothing carries over between calls. The server's handler
 * picks its answer by request path and records what it saw, which lets tests prove that a request
 * was or was not made.
 */
#include "services/skill_download.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "http/fake_server.hpp"
#include "http/run_client.hpp"
#include "support/run_coroutine.hpp"
#include "http/test_ca.hpp"

namespace {

namespace asio = boost::asio;
using http_test::FakeServer;
using http_test::reply;
using Kind = services::SkillDownloadErrc;

// A skill server on 127.0.0.1 behind the name "skills.test", with a
// certificate of a CA made here, and a rule that lets 127.0.0.1 pass while
// every other private address stays private.
struct Download : ::testing::Test {
  // Must stay above leaf, whose initializer calls ca.issue; members are initialized in the order
  // they are declared.
  http_test::TestCa ca;
  http_test::KeyedCert leaf = ca.issue({"DNS:skills.test", "DNS:other.test"});
  std::shared_ptr<http_test::TableResolver> resolver = std::make_shared<http_test::TableResolver>();

  void SetUp() override {
    resolver->answer("skills.test", {{"127.0.0.1"}});
    resolver->answer("other.test", {{"127.0.0.1"}});
    resolver->answer("inside.test", {{"10.0.0.7"}});
    // One allowed address and one private IPv4 address in IPv6-mapped form. The Refusals test
    // expects this name to be refused, so one permitted answer is not enough.
    resolver->answer("mixed.test", {{"127.0.0.1", "::ffff:192.168.1.1"}});
  }

  base::Result<std::string> download(const std::string& url) {
    asio::io_context io;
    auto trust = http::TrustStore::from_pem(ca.cert_pem);
    EXPECT_TRUE(trust);
    auto client = std::make_shared<http::Client>(io.get_executor(), http::ClientOptions{.trust = *trust, .resolver = resolver});
    services::SkillDownloader downloader(client, [](const asio::ip::address& a) {
      return a != asio::ip::make_address("127.0.0.1") && http::is_private_or_local_ip(a);
    });
    auto parsed = http::Url::parse(url);
    EXPECT_TRUE(parsed) << url;
    return test_support::run(io, downloader.download(*parsed), std::chrono::seconds(20));
  }
};

TEST_F(Download, FollowsRedirectsAndDecodes) {
  FakeServer server(
      [](const http_test::Seen& r) -> std::optional<std::string> {
        if (r.target == "/moved") return http_test::redirect(302, "/skill.toml");
        // E9 is é in ISO 8859-1 but not valid UTF-8 by itself, so the result is right only if the
        // declared charset is used.
        return reply(200, "name = \"w\"\n\xE9", "Content-Type: text/plain; charset=iso-8859-1\r\n");
      },
      &leaf);
  auto text = download(server.url("/moved", "skills.test"));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "name = \"w\"\n\u00e9");
  // One request for /moved and one for its target.
  EXPECT_EQ(server.seen().size(), 2u);
}

TEST_F(Download, Refusals) {
  // Declared before the server because the handler holds it by reference, so it outlives the
  // server. ASCII takes one byte per character, which makes this exactly the size limit.
  std::string big_ascii(services::kMaxSkillFileBytes, 'a');
  FakeServer server(
      [&](const http_test::Seen& r) -> std::optional<std::string> {
        if (r.target == "/404") return reply(404, "gone");
        if (r.target == "/to-http") return http_test::redirect(301, "http://skills.test/x");
        if (r.target == "/to-private") return http_test::redirect(302, "https://inside.test/x");
        if (r.target == "/to-literal") return http_test::redirect(302, "https://10.1.2.3/x");
        // Redirects to itself without end, so the download finishes only when the client stops
        // following.
        if (r.target == "/loop") return http_test::redirect(302, "/loop");
        if (r.target == "/exact") return reply(200, big_ascii);
        if (r.target == "/over") return reply(200, big_ascii + "a");
        // A UTF-16LE byte order mark, then one more letter than the limit allows. Decoded to UTF-8
        // the text is one byte too long; on the wire it is about twice that.
        if (r.target == "/utf16-over") {
          std::string wide = "\xFF\xFE";
          // The explicit length keeps the zero byte, which a plain C string would drop.
          for (std::size_t i = 0; i < services::kMaxSkillFileBytes + 1; ++i) wide += std::string("a\0", 2);
          return reply(200, wide);
        }
        if (r.target == "/huge") return reply(200, std::string(10 * services::kMaxSkillDownloadBytes, 'a'));
        return reply(200, "ok");
      },
      &leaf);
  // No kind means the download must succeed, and an empty text means the message is not compared.
  // A private host in the URL itself gives private_host, while one reached through a redirect
  // gives fetch.
  const struct {
    std::string path;
    std::string host;
    std::optional<Kind> kind;
    std::string text;
  } cases[] = {
      {"/exact", "skills.test", std::nullopt, ""},
      {"/404", "skills.test", Kind::status, "404 Not Found"},
      {"/over", "skills.test", Kind::too_large, ""},
      {"/utf16-over", "skills.test", Kind::too_large, ""},
      {"/huge", "skills.test", Kind::too_large, ""},
      {"/x", "inside.test", Kind::private_host, "private/loopback hosts are not allowed"},
      {"/x", "mixed.test", Kind::private_host, "private/loopback hosts are not allowed"},
      {"/to-http", "skills.test", Kind::fetch, ""},
      {"/to-private", "skills.test", Kind::fetch, ""},
      {"/to-literal", "skills.test", Kind::fetch, ""},
      {"/loop", "skills.test", Kind::fetch, ""},
  };
  for (const auto& c : cases) {
    auto got = download(server.url(c.path, c.host));
    if (!c.kind) {
      ASSERT_TRUE(got) << c.path << " " << got.error().to_string();
      // Only /exact expects success, so the full limit is the right size here.
      EXPECT_EQ(got->size(), services::kMaxSkillFileBytes);
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().kind(), *c.kind) << c.path << " " << got.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().message(), c.text) << c.path;
    }
  }
  // The refused redirect targets were never asked for.
  for (const auto& s : server.seen()) EXPECT_NE(s.target, "/x");
}

// A server whose certificate no trusted root signed gets no request.
TEST_F(Download, UntrustedCertificate) {
  http_test::TestCa stranger;
  // The certificate carries the right name, so only its signer can be the reason for the refusal.
  auto cert = stranger.issue({"DNS:skills.test"});
  FakeServer server([](const http_test::Seen&) -> std::optional<std::string> { return reply(200, "x"); }, &cert);
  auto got = download(server.url("/", "skills.test"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::fetch);
  // The handshake fails before any HTTP request is sent, so the handler never ran.
  EXPECT_TRUE(server.seen().empty());
}

}  // namespace
