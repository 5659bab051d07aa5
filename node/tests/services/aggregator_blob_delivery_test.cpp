#include "services/aggregator_blob_delivery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>

#include "base/hex.hpp"
#include "http/fake_server.hpp"
#include "http/run_client.hpp"
#include "support/run_coroutine.hpp"

namespace {

namespace asio = boost::asio;
using http_test::FakeServer;
using http_test::reply;
using protocol::ed25519::SigningKey;

// An id is 64 hex digits; the download cases below cut, lengthen and spoil this one.
const std::string kCid = "3b0f1c9e5a7d2468acef13579bdf02468ace13579bdf02468ace13579bdf0246";

SigningKey node_key() {
  protocol::ed25519::Seed seed;
  seed.fill(9);
  return SigningKey::from_seed(seed);
}

// A blob store on 127.0.0.1 behind one store object; each call runs to its
// end on the test's own context.
struct BlobStore : ::testing::Test {
  // The server looks this member up on each request, so a test can assign a new function while the
  // server runs. The default is the one status an upload accepts, 201, with an id.
  FakeServer::Handler answer = [](const http_test::Seen&) -> std::optional<std::string> {
    return reply(201, R"({"cid":")" + kCid + R"("})", "Content-Type: application/json\r\n");
  };
  FakeServer server{[this](const http_test::Seen& s) { return answer(s); }};
  asio::io_context io;
  std::shared_ptr<const SigningKey> key = std::make_shared<const SigningKey>(node_key());

  // Each store gets a new client on the fixture's context, so its calls make progress only inside
  // run.
  services::AggregatorBlobDelivery store(std::string base) {
    return services::AggregatorBlobDelivery(base, key, std::make_shared<http::Client>(io.get_executor()));
  }
  services::AggregatorBlobDelivery store() { return store(server.url("")); }

  template <class T>
  T run(asio::awaitable<T> a) {
    return test_support::run(io, std::move(a), std::chrono::seconds(20));
  }
  base::Result<std::string> upload(const services::AggregatorBlobDelivery& s, base::Bytes data,
                                   std::optional<std::string> type = std::nullopt) {
    return run(s.upload(std::move(data), std::move(type)));
  }
};

TEST_F(BlobStore, UploadIsSignedOverBodyAndTime) {
  const std::string agent_hex = base::to_hex(base::ByteView(key->public_key().data(), 32));
  // The first body holds a zero byte, so it needs the explicit length of 12; the second shows that
  // an empty blob is signed and sent too.
  for (const std::string& body : {std::string("some \0 bytes", 12), std::string()}) {
    // Read before the upload and in whole seconds like the header, so the header's time cannot be
    // smaller. The upper bound of five seconds leaves room for a slow run.
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto s = store();
    auto uri = upload(s, base::Bytes(body.begin(), body.end()));
    ASSERT_TRUE(uri) << uri.error().report();
    EXPECT_EQ(*uri, "agg://" + kCid);

    const auto seen = server.seen().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/blobs");
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(seen.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen.header("X-Pellum-Agent-Id"), agent_hex);
    EXPECT_EQ(seen.header("X-Pellum-Signer"), agent_hex);
    const std::string ts_text = seen.header("X-Pellum-Timestamp");
    const std::uint64_t ts = std::stoull(ts_text);
    EXPECT_EQ(std::to_string(ts), ts_text);  // decimal, no leading zeros
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, before + 5);

    // The store checks the signature over the body and the 8 little-endian bytes of the time.
    base::Bytes signed_bytes(body.begin(), body.end());
    // Lowest byte first: a time of 0x0102 would add 02, 01 and six zeros.
    for (int i = 0; i < 8; ++i) signed_bytes.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
    const std::string sig_hex = seen.header("X-Pellum-Signature");
    EXPECT_EQ(sig_hex.size(), 128u);
    // Decoding and encoding again gives lower case, so equality shows that the header was lower
    // case already.
    EXPECT_EQ(base::to_hex(*base::from_hex(sig_hex)), sig_hex);  // lower case
    protocol::ed25519::Signature sig{};
    auto sig_bytes = base::from_hex(sig_hex);
    ASSERT_TRUE(sig_bytes && sig_bytes->size() == 64);
    std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());
    EXPECT_TRUE(protocol::ed25519::verify(key->public_key(), signed_bytes, sig));
    // Changing one bit of the time must break the signature; otherwise the time would not be
    // covered by it.
    signed_bytes.back() ^= 1;
    EXPECT_FALSE(protocol::ed25519::verify(key->public_key(), signed_bytes, sig));
  }
  // A content type given is sent as given.
  ASSERT_TRUE(upload(store(), {1}, "image/png"));
  EXPECT_EQ(server.seen().back().header("Content-Type"), "image/png");
}

TEST_F(BlobStore, TrailingSlashesOfTheBaseUrlGo) {
  // With any of these tails the target stays "/blobs"; a slash left over would give "//blobs".
  for (const std::string& tail : {std::string(), std::string("/"), std::string("//")}) {
    auto s = store(server.url("") + tail);
    EXPECT_EQ(s.base_url(), server.url(""));
    ASSERT_TRUE(upload(s, {1, 2, 3})) << tail;
    EXPECT_EQ(server.seen().back().target, "/blobs") << tail;
  }
  // Only the slash at the end goes, while the path before it is kept as a prefix.
  auto under_path = store(server.url("/agg/"));
  ASSERT_TRUE(upload(under_path, {1}));
  EXPECT_EQ(server.seen().back().target, "/agg/blobs");
}

// Success needs both status 201 and a string cid: a 200 with a good id is still refused. An error
// quotes the status line and the body, decoded by its charset, so the Latin-1 byte E9 arrives as
// an accented letter in UTF-8.
TEST_F(BlobStore, UploadAnswers) {
  const struct {
    std::string reply;
    std::optional<std::string> uri;
    std::string error;
  } cases[] = {
      {reply(201, R"({"cid":"abc"})"), "agg://abc", ""},  // a short id is kept whole
      {reply(200, R"({"cid":")" + kCid + R"("})"), std::nullopt,
       R"(aggregator returned 200 OK: {"cid":")" + kCid + R"("})"},
      {reply(500, "caf\xE9", "Content-Type: text/plain; charset=iso-8859-1\r\n"), std::nullopt,
       "aggregator returned 500 Internal Server Error: caf\u00e9"},
      {reply(413, ""), std::nullopt, "aggregator returned 413 Payload Too Large: "},
      {reply(201, R"({"cid":7})"), std::nullopt, "missing 'cid' in upload response"},
      {reply(201, R"(["cid"])"), std::nullopt, "missing 'cid' in upload response"},
      {reply(201, "<html>"), std::nullopt, "invalid JSON in upload response"},
      {"garbage", std::nullopt, "blob upload request failed"},
  };
  for (const auto& c : cases) {
    // The reply is sent as raw text, which lets the last case send something that is not HTTP at
    // all.
    answer = [&](const http_test::Seen&) -> std::optional<std::string> { return c.reply; };
    auto got = upload(store(), {1, 2, 3});
    if (c.uri) {
      ASSERT_TRUE(got) << c.reply << " " << got.error().report();
      EXPECT_EQ(*got, *c.uri);
    } else {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error().message(), c.error) << c.reply;
    }
  }
}

TEST_F(BlobStore, Download) {
  const std::string upper = "3B0F1C9E5A7D2468ACEF13579BDF02468ACE13579BDF02468ACE13579BDF0246";
  // The upper-case id is answered only under its exact spelling, so the client must not change its
  // case. The 204 shows that a success without a body gives empty bytes, not an error.
  answer = [&](const http_test::Seen& s) -> std::optional<std::string> {
    if (s.target == "/blobs/" + upper) return reply(200, std::string("\0\1blob", 6));
    if (s.target == "/blobs/" + kCid) return reply(204, "");
    return reply(404, "no such blob");
  };
  auto s = store();
  auto got = run(s.download("agg://" + upper));
  ASSERT_TRUE(got) << got.error().report();
  EXPECT_EQ(*got, (base::Bytes{0, 1, 'b', 'l', 'o', 'b'}));
  // Reading a blob needs no signature, unlike storing one.
  EXPECT_FALSE(server.seen().back().has("X-Pellum-Signature"));
  got = run(s.download("agg://" + kCid));
  ASSERT_TRUE(got) << got.error().report();
  EXPECT_TRUE(got->empty());

  // Well formed but unknown to the server, so this one refusal comes from the answer and the
  // others from the uri itself.
  const std::string other(64, 'e');
  const struct {
    std::string uri;
    std::string error;
  } refusals[] = {
      {"agg://" + other, "aggregator returned 404 Not Found for GET /blobs/" + other},
      {"agg://" + kCid.substr(1), "invalid cid in agg:// uri"},
      {"agg://" + kCid + "0", "invalid cid in agg:// uri"},
      {"agg://" + kCid.substr(1) + "g", "invalid cid in agg:// uri"},
      {"agg://../" + kCid.substr(3), "invalid cid in agg:// uri"},
      {"file:///" + kCid, "uri does not start with agg://"},
      {"agg:/", "uri does not start with agg://"},
  };
  // Counted before the loop to prove that a bad uri is refused without a request. The case with
  // "../" has the right length of 64, 3 plus 61 characters, so only the check for hex digits stops
  // it.
  const auto asked = server.seen().size();
  for (const auto& c : refusals) {
    auto r = run(s.download(c.uri));
    ASSERT_FALSE(r) << c.uri;
    EXPECT_EQ(r.error().message(), c.error) << c.uri;
  }
  EXPECT_EQ(server.seen().size(), asked + 1) << "only the well-formed id was asked for";

  // This looks at the prefix alone, case included; a missing or bad id is found only by the
  // download.
  EXPECT_TRUE(s.handles("agg://"));
  EXPECT_TRUE(s.handles("agg://" + kCid));
  EXPECT_FALSE(s.handles("agg:/"));
  EXPECT_FALSE(s.handles("AGG://" + kCid));
}

// A name that resolves to a private address is never connected to, as for
// every request to the aggregator.
TEST_F(BlobStore, TheAggregatorAddressRuleApplies) {
  // The table gives the name a private address without any real lookup.
  auto resolver = std::make_shared<http_test::TableResolver>();
  resolver->answer("agg.test", {{"10.0.0.7"}});
  services::AggregatorBlobDelivery s("https://agg.test", key,
                                     std::make_shared<http::Client>(io.get_executor(), http::ClientOptions{.resolver = resolver}));
  auto got = upload(s, {1});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "blob upload request failed");
  ASSERT_NE(got.error().cause(), nullptr);
  // The outer message is the same as for a garbled reply, so only the cause tells that the address
  // was refused.
  EXPECT_EQ(http::error_kind(*got.error().cause()), http::ErrorKind::refused_address);
}

}  // namespace
