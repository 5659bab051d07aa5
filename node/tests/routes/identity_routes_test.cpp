/*
 * Tests the routes that show the node's identity, sign bytes with its key and export that key. A
 * harness is built from a fixed seed, so a test can derive the same key itself and compare
 * signatures exactly. Reading the identity works with a read key, while signing and export need
 * the master secret. Sign requests share a window of 60, which makes the number and order of calls
 * in that test matter.
 */
#include "routes/identity_routes.hpp"

#include <gtest/gtest.h>

#include "node_loop_fake.hpp"
#include "base/base58.hpp"

namespace {

using api_test::ApiHarness;

using api_test::kSecret;

// Options for a node named alice with one read key, "reader". The agent id is taken from the same
// key that signs, since the two must belong together. Without a secret the node has no master
// credential.
api::ApiStateOptions node_options(std::optional<std::string> secret, protocol::ed25519::Seed seed) {
  api::ApiStateOptions o =
      api_test::with_config({.agent_name = "alice", .api_secret = std::move(secret), .api_read_keys = {"reader"}});
  auto key = std::make_shared<const protocol::ed25519::SigningKey>(protocol::ed25519::SigningKey::from_seed(seed));
  o.agent_id = key->public_key();
  o.signing_key = key;
  return o;
}

// A fixed pattern of distinct bytes, 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so none overflows
// and a swapped or shifted byte would show.
protocol::ed25519::Seed test_seed() {
  protocol::ed25519::Seed s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7 + 1);
  return s;
}

TEST(Identity, ShowsAgentAndName) {
  ApiHarness h(node_options(kSecret, test_seed()));
  const std::string agent = base::to_hex(h.state()->agent_id);
  api::Response r = h.call(api::get_identity, api_test::get("/identity", "reader"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"agent_id\":\"" + agent + "\",\"name\":\"alice\"}");
  EXPECT_EQ(h.call(api::get_identity, api_test::get("/identity")).status, 401u);
}

TEST(Identity, SignRequests) {
  ApiHarness h(node_options(kSecret, test_seed()));
  const std::string agent = base::to_hex(h.state()->agent_id);
  const auto sign = [&](std::string body, std::string token = kSecret) {
    return h.call(api::identity_sign, api_test::json_post("/identity/sign", std::move(body), token));
  };
  // The 513 letters z are too long and also not hex, and the length is reported, so it is checked
  // first. 511 digits are within the limit but odd in number. A 0x prefix is not accepted.
  const struct {
    std::string body;
    unsigned status;
    std::string answer;
  } refusals[] = {
      {R"({"bytes_hex":5})", 400, R"({"error":"bytes_hex required"})"},
      {R"(["00"])", 400, R"({"error":"bytes_hex required"})"},
      {R"({})", 400, R"({"error":"bytes_hex required"})"},
      {"{\"bytes_hex\":\"" + std::string(513, 'z') + "\"}", 400, R"x({"error":"bytes_hex too long (max 256 bytes)"})x"},
      {"{\"bytes_hex\":\"" + std::string(511, 'a') + "\"}", 400, R"({"error":"invalid hex"})"},
      {R"({"bytes_hex":"0x00"})", 400, R"({"error":"invalid hex"})"},
  };
  for (const auto& c : refusals) {
    api::Response r = sign(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // A read key is no master credential, and refused requests use no slot.
  EXPECT_EQ(sign(R"({"bytes_hex":""})", "reader").status, 401u);

  const auto key = protocol::ed25519::SigningKey::from_seed(test_seed());
  const std::string bytes_hex = "68656C6C6F";
  api::Response r = sign("{\"bytes_hex\":\"" + bytes_hex + "\"}");
  ASSERT_EQ(r.status, 200u);
  // The hex spells "hello". Ed25519 signatures are deterministic, so signing the same bytes with
  // the same key here must give the very same signature.
  const auto expected = key.sign(base::as_bytes("hello"));
  EXPECT_EQ(r.body, "{\"agent_id\":\"" + agent + "\",\"signature_hex\":\"" + base::to_hex(expected) + "\"}");
  EXPECT_EQ(sign(R"({"bytes_hex":"68656c6c6f"})").body, r.body);  // letter case does not matter
  // 512 digits are exactly the 256 bytes allowed.
  EXPECT_EQ(sign("{\"bytes_hex\":\"" + std::string(512, 'a') + "\"}").status, 200u);
  EXPECT_EQ(sign(R"({"bytes_hex":""})").status, 200u);

  // Window of 60, counting the bad requests above: 6 + 4 = 10 used.
  for (int i = 10; i < 60; ++i) ASSERT_EQ(sign(R"({"bytes_hex":""})").status, 200u) << i;
  r = sign(R"({"bytes_hex":""})");
  EXPECT_EQ(r.status, 429u);
  EXPECT_EQ(r.body, R"({"error":"rate limit exceeded"})");
}

TEST(Identity, ExportedKeyDecodesToSeedAndPublicKeyAndSignsLikeTheNode) {
  ApiHarness h(node_options(kSecret, test_seed()));
  api::Response r = h.call(api::identity_export_key, api_test::get("/identity/export-key", kSecret));
  ASSERT_EQ(r.status, 200u);
  ASSERT_EQ(r.headers.size(), 1u);
  // The body holds the secret key, so no cache may store the answer.
  EXPECT_EQ(r.headers[0].name, "Cache-Control");
  EXPECT_EQ(r.headers[0].value, "no-store");
  const std::string prefix = "{\"secret_key_b58\":\"";
  ASSERT_EQ(r.body.substr(0, prefix.size()), prefix);
  // Cuts off the prefix and the closing quote and brace, which are the 2 characters subtracted.
  auto raw = base::base58::decode(r.body.substr(prefix.size(), r.body.size() - prefix.size() - 2));
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->size(), 64u);
  protocol::ed25519::Seed seed{};
  // The 64 bytes are the 32-byte seed followed by the 32-byte public key.
  std::copy(raw->begin(), raw->begin() + 32, seed.begin());
  EXPECT_EQ(seed, test_seed());
  EXPECT_EQ(base::Bytes(raw->begin() + 32, raw->end()), base::Bytes(h.state()->agent_id.begin(), h.state()->agent_id.end()));
  const auto copy = protocol::ed25519::SigningKey::from_seed(seed);
  EXPECT_EQ(copy.sign(base::as_bytes("x")), h.state()->signing_key->sign(base::as_bytes("x")));

  EXPECT_EQ(h.call(api::identity_export_key, api_test::get("/identity/export-key", "reader")).body,
            R"({"error":"unauthorized"})");
}

TEST(Identity, ExportNeedsAConfiguredSecret) {
  ApiHarness h(node_options(std::nullopt, test_seed()));
  // With no secret configured, a missing token and a read key get the same message, which differs
  // from the "unauthorized" above, so the configuration is checked before the credential.
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("reader")}) {
    api::Response r = h.call(api::identity_export_key, api_test::get("/identity/export-key", token));
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, R"({"error":"key export requires api_secret to be configured"})");
  }
}

}  // namespace
