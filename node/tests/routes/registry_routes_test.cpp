/*
 * Checks the info route and the three register routes of the 8004 registry. Info needs no network
 * and runs through the harness's `call`; the others talk to a fake Solana endpoint that hands out
 * a set blockhash and keeps what is broadcast. The path tested is prepare, where the node builds a
 * transaction and signs for the asset, then the owner's signature over the message, then submit,
 * which adds it and broadcasts; local does it all with the node's key. Rate windows live in the
 * harness's state, so tests call `make` when they need fresh ones.
 */
#include "routes/registry_routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "base/base58.hpp"
#include "base/base64.hpp"
#include "http/client.hpp"
#include "http/fake_server.hpp"
#include "node_loop_fake.hpp"
#include "support/run_coroutine.hpp"
#include "services/registry_8004.hpp"
#include "solana/transaction.hpp"

namespace {

using api_test::ApiHarness;
using nlohmann::json;

using api_test::kSecret;
// The blockhash the fake hands out. Tests look for it in the built transaction to show that it
// came from the endpoint.
const std::string kBlockhash = "Udf5rTTTfiQGstoHtf6TsUfo9zHjN2zjo9kF49vebzH";
// What the fake answers to sendTransaction whatever was sent. The routes pass it on, so it need
// not match any signature in the transaction.
constexpr std::string_view kSignature =
    "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";

// The master secret is set for every test here, so a route that answers without a token is shown
// to be open.
api::ApiStateOptions options(std::string rpc_url, std::optional<std::string> collection = std::nullopt) {
  return api_test::with_config(
      {.rpc_url = std::move(rpc_url), .api_secret = kSecret, .registry_8004_collection = std::move(collection)});
}

// The network follows from the RPC URL: the mainnet-beta host gives mainnet, while a devnet host
// and a plain local address both give devnet. Program id and default collection go with it.
TEST(RegistryInfo, DescribesTheNetworkOfTheRpcUrl) {
  struct Case {
    std::string rpc_url;
    std::optional<std::string> collection;
    std::string network, program_id, collection_shown;
  } cases[] = {
      {"https://api.mainnet-beta.solana.com", std::nullopt, "mainnet-beta", "8oo4dC4JvBLwy5tGgiH3WwK4B9PWxL9Z4XjA2jzkQMbQ",
       "DbjsWo7iUs7QZyJxLgNyVxvAAjQZCXroJHoGok8h8Umg"},
      {"https://api.devnet.solana.com", std::nullopt, "devnet", "8oo4J9tBB3Hna1jRQ3rWvJjojqM5DYTDJo5cejUuJy3C",
       "6CTyGPcn8dMwKEqgtvx2XCpkGUd7uqCVK6937RSM5bhA"},
      {"http://127.0.0.1:8899", std::nullopt, "devnet", "8oo4J9tBB3Hna1jRQ3rWvJjojqM5DYTDJo5cejUuJy3C",
       "6CTyGPcn8dMwKEqgtvx2XCpkGUd7uqCVK6937RSM5bhA"},
      // The override is shown as configured, even when it is no key at all.
      {"https://api.mainnet-beta.solana.com", "not a key!", "mainnet-beta",
       "8oo4dC4JvBLwy5tGgiH3WwK4B9PWxL9Z4XjA2jzkQMbQ", "not a key!"},
  };
  // A new harness for each case, since the URL and collection are fixed when its state is created.
  for (const auto& c : cases) {
    ApiHarness h(options(c.rpc_url, c.collection));
    // Open: no credentials needed although a master secret is set.
    api::Response r = h.call(api::registry_8004_info, api_test::get("/registry/8004/info"));
    ASSERT_EQ(r.status, 200u) << c.rpc_url;
    json body = json::parse(r.body);
    EXPECT_EQ(body["network"], c.network);
    EXPECT_EQ(body["program_id"], c.program_id);
    EXPECT_EQ(body["collection"], c.collection_shown);
    EXPECT_EQ(body["mpl_core"], "CoREENxT6tW1HoK8ypY1SxRMZTcVPm7R94rH4PZNhX7d");
    // The two names differ: `network` says `mainnet-beta`, but the key in `indexer_urls` is
    // `mainnet`.
    EXPECT_EQ(body["indexer_url"], body["indexer_urls"][c.network == "devnet" ? "devnet" : "mainnet"]);
    for (const auto& [name, url] : body["indexer_urls"].items()) {
      EXPECT_TRUE(url.get<std::string>().starts_with("https://")) << name;
      EXPECT_TRUE(url.get<std::string>().ends_with("/v2/graphql")) << name;
    }
    EXPECT_EQ(body["steps"].size(), 5u);
    EXPECT_EQ(body["register_via_node"]["submit"], "POST /registry/8004/register-submit");
  }
}

// Works on the raw text, because nlohmann's default object sorts its keys when parsing and would
// hide a wrong order. The indexer URLs between the two compared pieces are left out.
TEST(RegistryInfo, KeysInAscendingOrder) {
  ApiHarness h(options("https://api.mainnet-beta.solana.com"));
  api::Response r = h.call(api::registry_8004_info, api_test::get("/registry/8004/info"));
  EXPECT_TRUE(r.body.starts_with(
      R"({"collection":"DbjsWo7iUs7QZyJxLgNyVxvAAjQZCXroJHoGok8h8Umg","indexer_url":")"));
  EXPECT_NE(r.body.find(
                R"(,"mpl_core":"CoREENxT6tW1HoK8ypY1SxRMZTcVPm7R94rH4PZNhX7d","network":"mainnet-beta","note":"Your Pellum agent_id hex == your Solana owner pubkey (base58). No extra keys needed.","program_id":"8oo4dC4JvBLwy5tGgiH3WwK4B9PWxL9Z4XjA2jzkQMbQ","register_via_node":{"prepare":"POST /registry/8004/register-prepare","submit":"POST /registry/8004/register-submit"},"steps":["1. POST /registry/8004/register-prepare with { owner_pubkey, agent_uri? }","2. Sign the returned message_b64 with your Ed25519/owner keypair","3. POST /registry/8004/register-submit with { transaction_b64, owner_signature_b64 }","4. Save the asset_pubkey — it is your permanent 8004 identity","5. Within ~30 seconds the indexer will reflect your registration"]})"),
            std::string::npos)
      << r.body;
}

// ---- the register routes, against a fake JSON-RPC endpoint on 127.0.0.1 ----

// A Solana JSON-RPC endpoint that answers getLatestBlockhash and
// sendTransaction as the case sets, and keeps every body it received.
struct RegistryRpc {
  // The route reads the hash at result.value.blockhash; tests replace this whole text to break one
  // level of it.
  std::string blockhash_reply = R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":5},"value":{"blockhash":")" +
                                kBlockhash + R"(","lastValidBlockHeight":9}}})";
  // Applies to getLatestBlockhash alone; sendTransaction is answered with 200 even when its body
  // is an error.
  unsigned blockhash_status = 200;
  std::string send_reply = R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(kSignature) + R"("})";
  std::mutex mutex;
  std::vector<json> sent;  // the sendTransaction requests
  std::vector<std::string> blockhash_bodies;
  // Declared last, so that the replies and lists are there before the first request and outlive
  // the server. Any method but getLatestBlockhash is kept as a broadcast.
  http_test::FakeServer server{[this](const http_test::Seen& s) -> std::optional<std::string> {
    json body = json::parse(s.body, nullptr, false);
    std::lock_guard lock(mutex);
    if (body.value("method", "") == "getLatestBlockhash") {
      blockhash_bodies.push_back(s.body);
      return http_test::reply(blockhash_status, blockhash_reply, "Content-Type: application/json\r\n");
    }
    sent.push_back(body);
    return http_test::reply(200, send_reply, "Content-Type: application/json\r\n");
  }};
};

// Owns the endpoint and the harness that talks to it. The endpoint lasts for the whole test while
// `make` may replace the harness, so recorded bodies add up across harnesses unless a test clears
// them.
struct RegistryFixture : ::testing::Test {
  RegistryRpc rpc;
  std::unique_ptr<ApiHarness> h;
  // Built from a fixed seed, so the node's key is the same on each run. Tests use other fill bytes
  // for keys that must differ from it.
  protocol::ed25519::SigningKey node_key = protocol::ed25519::SigningKey::from_seed(seed(7));

  void SetUp() override { make(rpc.server.url("/")); }

  // Replaces the harness with a new one, and with it the state, the rate windows and the HTTP
  // client. Call it again to change the URL or collection.
  void make(std::string rpc_url, std::optional<std::string> collection = std::nullopt) {
    api::ApiStateOptions o = options(std::move(rpc_url), std::move(collection));
    auto key = std::make_shared<const protocol::ed25519::SigningKey>(node_key);
    // The agent id is the public half of the signing key; the local route's transaction is checked
    // against that same key.
    o.agent_id = key->public_key();
    o.signing_key = key;
    h = std::make_unique<ApiHarness>(std::move(o));
    h->parts.state->http_client = std::make_shared<http::Client>(h->io.get_executor());
  }

  // Runs the handler's route with its tier check, by default with the master secret. It drives the
  // io_context with `test_support::run`, because the harness's `try_call` would take waiting for
  // the endpoint's reply for a handler that does not answer.
  api::Response call(api::Handler handler, std::string path, std::string body, std::optional<std::string> token = kSecret) {
    return test_support::run(h->io, api_test::routed(handler, h->state(), api_test::json_post(std::move(path), std::move(body), token)));
  }
  api::Response prepare(std::string body) {
    return call(api::registry_8004_register_prepare, "/registry/8004/register-prepare", std::move(body));
  }
  api::Response submit(std::string body) {
    return call(api::registry_8004_register_submit, "/registry/8004/register-submit", std::move(body));
  }
  api::Response local(std::string body) {
    return call(api::registry_8004_register_local, "/registry/8004/register-local", std::move(body));
  }

  static protocol::ed25519::Seed seed(uint8_t fill) {
    protocol::ed25519::Seed s;
    s.fill(fill);
    return s;
  }
};

// Gives the `error` text, or the raw body when it is no JSON object with that key, so a failed
// comparison still shows what came back.
std::string error_of(const api::Response& r) {
  json body = json::parse(r.body, nullptr, false);
  return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : r.body;
}

// Without a value the field is left out altogether, which is a different case from an empty
// string.
std::string prepare_body(std::string_view owner, std::optional<std::string> uri) {
  json j = {{"owner_pubkey", owner}};
  if (uri) j["agent_uri"] = *uri;
  return j.dump();
}

// Uses EXPECT, since gtest's ASSERT macros need a function returning void. On bad input it records
// the failure and returns an empty transaction.
solana::Transaction decode_b64(const std::string& b64) {
  auto wire = base::base64::decode(b64);
  EXPECT_TRUE(wire);
  auto tx = solana::Transaction::decode(wire.value_or(base::Bytes{}));
  EXPECT_TRUE(tx) << tx.error().to_string();
  return tx.value_or(solana::Transaction{});
}

TEST_F(RegistryFixture, PrepareBuildsForTheOwnerOnTheUrlsNetwork) {
  // Not the node's key, so a transaction built for the node instead of the named owner would be
  // noticed.
  auto owner = protocol::ed25519::SigningKey::from_seed(seed(3));
  const std::string owner_b58 = base::base58::encode(owner.public_key());
  api::Response r = prepare(prepare_body(owner_b58, "https://a.example/agent.json"));
  ASSERT_EQ(r.status, 200u) << r.body;
  json body = json::parse(r.body);
  EXPECT_TRUE(body["signing_hint"].get<std::string>().starts_with("Sign message_b64 with your Ed25519 owner keypair"));
  EXPECT_TRUE(r.body.starts_with(R"({"asset_pubkey":")"));

  ASSERT_EQ(rpc.blockhash_bodies.size(), 1u);
  EXPECT_EQ(rpc.blockhash_bodies[0],
            R"({"id":1,"jsonrpc":"2.0","method":"getLatestBlockhash","params":[{"commitment":"confirmed"}]})");

  solana::Transaction tx = decode_b64(body["transaction_b64"]);
  EXPECT_EQ(base::base58::encode(tx.message.recent_blockhash), kBlockhash);
  // In a Solana message the first account pays the fee and signs first, so the owner belongs at
  // index 0.
  EXPECT_EQ(tx.message.account_keys[0].to_base58(), owner_b58);
  // "127.0.0.1" in the URL: the devnet registry.
  const auto& ix = tx.message.instructions.at(0);
  // Instructions name accounts by index into `account_keys`, so the program id has to be looked up
  // there.
  EXPECT_EQ(tx.message.account_keys[ix.program_id_index].to_base58(), "8oo4J9tBB3Hna1jRQ3rWvJjojqM5DYTDJo5cejUuJy3C");
  // Slot 0 is left blank for the owner, who has not signed yet.
  EXPECT_EQ(tx.signatures[0], solana::Signature{});
  auto message = base::base64::decode(body["message_b64"].get<std::string>());
  ASSERT_TRUE(message);
  // Slot 1 already holds the asset key's signature. Verifying it over the decoded `message_b64`
  // also shows that the bytes given to the owner are the ones the transaction carries.
  EXPECT_TRUE(solana::verify(*solana::PublicKey::from_base58(body["asset_pubkey"].get<std::string>()), *message,
                             tx.signatures[1]));
}

TEST_F(RegistryFixture, PrepareRefusals) {
  const std::string owner = base::base58::encode(node_key.public_key());
  // `asks_rpc` tells where the refusal happens. 257 characters fail the route's own limit of 256
  // before any request; 251 and 256 pass it and fail the builder's limit of 250 bytes, after the
  // blockhash was fetched. Hence 500 and not 400.
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
    bool asks_rpc;
  } cases[] = {
      {prepare_body(owner, std::nullopt), 400, "agent_uri must be 1–256 characters", false},
      {prepare_body(owner, ""), 400, "agent_uri must be 1–256 characters", false},
      {prepare_body(owner, std::string(257, 'u')), 400, "agent_uri must be 1–256 characters", false},
      {prepare_body(owner, "a\tb"), 400, "agent_uri: control characters not allowed", false},
      {prepare_body(owner, "\tab"), 400, "agent_uri: control characters not allowed", false},
      {prepare_body(owner, "a\xc2\x85"), 400, "agent_uri: control characters not allowed", false},
      {prepare_body("not-base58-0OIl", "u"), 400, "invalid owner_pubkey: expected base58 Solana pubkey", false},
      {prepare_body(base::base58::encode(base::Bytes(31, 9)), "u"), 400,
       "invalid owner_pubkey: expected base58 Solana pubkey", false},
      {prepare_body(owner, std::string(251, 'u')), 500, "tx build failed: agent_uri exceeds 250 bytes", true},
      {prepare_body(owner, std::string(256, 'u')), 500, "tx build failed: agent_uri exceeds 250 bytes", true},
  };
  for (const auto& c : cases) {
    make(rpc.server.url("/"));  // a fresh rate window for each case
    // The fake's list is not emptied by `make`, so the case is judged by whether the count grew.
    size_t asked = rpc.blockhash_bodies.size();
    api::Response r = prepare(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(error_of(r), c.error) << c.body.substr(0, 80);
    // A tab at the start is refused here, as prepare does not trim; local does. The bytes c2 85
    // are U+0085, a control character outside ASCII.
    EXPECT_EQ(rpc.blockhash_bodies.size() > asked, c.asks_rpc) << c.body.substr(0, 80);
  }
}

TEST_F(RegistryFixture, BlockhashFailuresAre502) {
  const std::string owner = base::base58::encode(node_key.public_key());
  struct Case {
    unsigned status;
    std::string reply;
    std::string error;
  } cases[] = {
      {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"busy"}})",
       R"(blockhash fetch failed: RPC getLatestBlockhash error: {"code":-32005,"message":"busy"})"},
      // "error" is read before "result".
      {200, R"({"id":1,"error":null,"result":{"value":{"blockhash":")" + std::string(kBlockhash) + R"("}}})",
       "blockhash fetch failed: RPC getLatestBlockhash error: null"},
      {200, R"({"id":1,"result":{"value":{}}})", "blockhash fetch failed: no blockhash in RPC response"},
      {200, R"({"id":1,"result":{"value":{"blockhash":"0OIl"}}})", "blockhash fetch failed: invalid blockhash '0OIl': "},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh rate window: four cases with two calls each, and one more call for
    // the 500, would come close to the shared limit of ten.
    make(rpc.server.url("/"));
    rpc.blockhash_status = c.status;
    rpc.blockhash_reply = c.reply;
    api::Response r = prepare(prepare_body(owner, "u"));
    EXPECT_EQ(r.status, 502u) << c.reply;
    EXPECT_TRUE(error_of(r).starts_with(c.error)) << error_of(r);
    // Local fetches the blockhash too and must report a failure with the same status and text as
    // prepare.
    r = local("{}");
    EXPECT_EQ(r.status, 502u) << c.reply;
    EXPECT_TRUE(error_of(r).starts_with(c.error)) << error_of(r);
  }
  // A 500 carrying a result is read like any other answer.
  make(rpc.server.url("/"));
  rpc.blockhash_status = 500;
  rpc.blockhash_reply = R"({"id":1,"result":{"value":{"blockhash":")" + std::string(kBlockhash) + R"("}}})";
  EXPECT_EQ(prepare(prepare_body(owner, "u")).status, 200u);
  // Nobody listening.
  uint16_t closed = 0;
  {
    // Started only to obtain a port. The server is destroyed at the end of the block, which leaves
    // nobody listening there.
    http_test::FakeServer gone([](const http_test::Seen&) { return std::nullopt; });
    closed = gone.port();
  }
  make(fmt::format("http://127.0.0.1:{}/", closed));
  api::Response r = prepare(prepare_body(owner, "u"));
  EXPECT_EQ(r.status, 502u);
  EXPECT_TRUE(error_of(r).starts_with("blockhash fetch failed: ")) << r.body;
}

TEST_F(RegistryFixture, SubmitPutsTheOwnerSignatureInSlotZeroAndBroadcasts) {
  auto owner = protocol::ed25519::SigningKey::from_seed(seed(3));
  api::Response p = prepare(prepare_body(base::base58::encode(owner.public_key()), "https://a.example/x"));
  ASSERT_EQ(p.status, 200u);
  json prepared = json::parse(p.body);
  // From here the test plays the owner: it signs the decoded bytes of `message_b64`, not the
  // base64 text.
  auto message = *base::base64::decode(prepared["message_b64"].get<std::string>());
  auto signature = owner.sign(message);
  api::Response r = submit(json{{"transaction_b64", prepared["transaction_b64"]},
                                {"owner_signature_b64", base::base64::encode(signature)}}
                               .dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  // The explorer link carries `cluster=devnet` because the fake's address counts as devnet.
  EXPECT_EQ(r.body, R"({"explorer":"https://explorer.solana.com/tx/)" + std::string(kSignature) +
                        R"(?cluster=devnet","signature":")" + std::string(kSignature) + R"("})");
  ASSERT_EQ(rpc.sent.size(), 1u);
  const json& sent = rpc.sent[0];
  EXPECT_EQ(sent["method"], "sendTransaction");
  // The encoding must be named, as the transaction is sent in base64.
  EXPECT_EQ(sent["params"][1], (json{{"encoding", "base64"}, {"preflightCommitment", "confirmed"}}));
  solana::Transaction tx = decode_b64(sent["params"][0]);
  solana::Transaction before = decode_b64(prepared["transaction_b64"]);
  // The owner's signature goes into slot 0, and the asset's signature and the message stay as
  // prepared. Both signatures cover the message, so a single changed byte there would spoil them.
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), tx.signatures[0].begin()));
  EXPECT_EQ(tx.signatures[1], before.signatures[1]);
  EXPECT_EQ(tx.message, before.message);
}

TEST_F(RegistryFixture, SubmitRefusals) {
  auto owner = protocol::ed25519::SigningKey::from_seed(seed(3));
  api::Response p = prepare(prepare_body(base::base58::encode(owner.public_key()), "u"));
  ASSERT_EQ(p.status, 200u);
  const std::string good_tx = json::parse(p.body)["transaction_b64"];
  // The right length but no real signature: it passes the length check and lets the checks on the
  // transaction decide the case.
  const std::string sig64 = base::base64::encode(base::Bytes(64, 1));

  // Transactions of the wrong shape, built and signed like the real one.
  auto built = [&](std::vector<solana::Instruction> ixs) {
    // The owner is the payer and takes one signature slot; each further signer among the accounts
    // adds another.
    auto m = solana::Message::compile(solana::PublicKey(owner.public_key()), ixs, solana::Blockhash{});
    auto tx = solana::Transaction::from_message(std::move(*m));
    return base::base64::encode(*tx.encode());
  };
  const auto devnet = services::registry_8004::network(false).program_id;
  const solana::PublicKey other_signer = solana::Keypair::from_seed(seed(4)).public_key();
  const solana::PublicKey third_signer = solana::Keypair::from_seed(seed(5)).public_key();
  // Owner, `other_signer` and `third_signer` make three slots where two are expected.
  const std::string three_slots =
      built({{devnet,
              {solana::AccountMeta::writable(other_signer, true), solana::AccountMeta::writable(third_signer, true)},
              {}}});
  // Owner and `other_signer` fill exactly two slots, so this one gets past the slot check and is
  // refused for its two instructions.
  const std::string two_instructions = built({{devnet, {solana::AccountMeta::writable(other_signer, true)}, {}},
                                              {devnet, {}, {1}}});
  // A complete registration, but built for mainnet (`true`), while the node's URL means devnet.
  // Only the program id gives it away.
  auto mainnet_tx = services::registry_8004::build_register_tx(solana::PublicKey(owner.public_key()), "u",
                                                               solana::Blockhash{}, true, std::nullopt, std::nullopt);
  ASSERT_TRUE(mainnet_tx);

  // The signature is checked before the transaction: `garbage` with 63 bytes is answered for its
  // signature. After that come size, base64, decoding, slots, instruction count and program id,
  // each case passing the checks before its own.
  struct Case {
    std::string tx, sig;
    unsigned status;
    std::string error;
  } cases[] = {
      {good_tx, "not base64!", 400, "invalid owner_signature_b64: "},
      {"garbage", base::base64::encode(base::Bytes(63, 1)), 400, "owner_signature_b64 must be 64 bytes, got 63"},
      {std::string(3301, 'A'), sig64, 413, "transaction_b64: exceeds maximum transaction size"},
      {"AAA", sig64, 400, "invalid transaction_b64: "},
      {base::base64::encode(base::Bytes(10, 0)), sig64, 400, "transaction deserialize failed: "},
      {three_slots, sig64, 400, "expected 2 signature slots (owner + asset), got 3"},
      {two_instructions, sig64, 400, "transaction must contain exactly 1 instruction, got 2"},
      {mainnet_tx->transaction_b64, sig64, 400,
       "invalid program ID: expected 8oo4J9tBB3Hna1jRQ3rWvJjojqM5DYTDJo5cejUuJy3C, got "
       "8oo4dC4JvBLwy5tGgiH3WwK4B9PWxL9Z4XjA2jzkQMbQ"},
  };
  // These eight submits and the two below share one harness and so one rate window of twenty. With
  // more than ten further cases the later ones would get 429.
  for (const auto& c : cases) {
    api::Response r = submit(json{{"transaction_b64", c.tx}, {"owner_signature_b64", c.sig}}.dump());
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_TRUE(error_of(r).starts_with(c.error)) << error_of(r);
  }
  // None of the refused transactions reached the endpoint.
  EXPECT_TRUE(rpc.sent.empty());

  // A wrong but 64-byte signature goes out; the cluster's refusal comes back as 502.
  rpc.send_reply = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32003,"message":"signature verification failure"}})";
  api::Response r = submit(json{{"transaction_b64", good_tx}, {"owner_signature_b64", sig64}}.dump());
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(error_of(r),
            R"(broadcast failed: RPC sendTransaction error: {"code":-32003,"message":"signature verification failure"})");
  // A reply without an error whose result is a number, not a string, counts as having no
  // signature.
  rpc.send_reply = R"({"jsonrpc":"2.0","id":1,"result":7})";
  r = submit(json{{"transaction_b64", good_tx}, {"owner_signature_b64", sig64}}.dump());
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(error_of(r), "broadcast failed: no signature in sendTransaction response");
}

// Absent, null and blank all mean an empty URI. Trimming comes before the length and control
// character checks: 250 characters with spaces and a newline around them pass, and so does a
// leading tab. U+3000 is trimmed too, so it is not just ASCII blanks.
TEST_F(RegistryFixture, LocalSignsWithTheNodeKeyAndBroadcasts) {
  struct Case {
    std::string body;
    std::string uri;  // what the transaction must carry
  } cases[] = {
      {"{}", ""},
      {R"({"agent_uri":null})", ""},
      {R"({"agent_uri":"  \t "})", ""},
      {json{{"agent_uri", "  " + std::string(250, 'u') + " \n"}}.dump(), std::string(250, 'u')},
      {R"({"agent_uri":"\thttps://a.example/x\u3000"})", "https://a.example/x"},
  };
  const solana::PublicKey node(node_key.public_key());
  for (const auto& c : cases) {
    make(rpc.server.url("/"));
    // Cleared so that the single entry checked below belongs to this case.
    rpc.sent.clear();
    api::Response r = local(c.body);
    ASSERT_EQ(r.status, 200u) << c.body << ": " << r.body;
    json body = json::parse(r.body);
    EXPECT_EQ(body["signature"], kSignature);
    EXPECT_EQ(body["explorer"], "https://explorer.solana.com/tx/" + std::string(kSignature) + "?cluster=devnet");
    ASSERT_EQ(rpc.sent.size(), 1u);
    solana::Transaction tx = decode_b64(rpc.sent[0]["params"][0]);
    auto message = *tx.message.encode();
    EXPECT_EQ(tx.message.account_keys[0], node);
    // The node is the owner here, so both slots must hold valid signatures over the sent message:
    // the node's in slot 0 and the new asset's in slot 1.
    EXPECT_TRUE(solana::verify(node, message, tx.signatures[0])) << c.body;
    EXPECT_TRUE(solana::verify(*solana::PublicKey::from_base58(body["asset_pubkey"].get<std::string>()), message,
                               tx.signatures[1]));
    // The URI is the tail of the instruction data from byte 12 on, so an empty URI leaves exactly
    // 12 bytes.
    const auto& data = tx.message.instructions.at(0).data;
    EXPECT_EQ(std::string(data.begin() + 12, data.end()), c.uri) << c.body;
  }
}

TEST_F(RegistryFixture, LocalRefusals) {
  // The 251 characters are too long even after the surrounding spaces are trimmed. A tab in the
  // middle is not trimmed and is refused, as is U+0080, a control character outside ASCII. The
  // limit is a 400 here, unlike the 500 that prepare gives.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {json{{"agent_uri", std::string(251, 'u')}}.dump(), "agent_uri exceeds 250 bytes"},
      {json{{"agent_uri", " " + std::string(251, 'u') + " "}}.dump(), "agent_uri exceeds 250 bytes"},
      {R"({"agent_uri":"a\tb"})", "agent_uri contains control characters"},
      {R"({"agent_uri":"a\u0080b"})", "agent_uri contains control characters"},
  };
  for (const auto& c : cases) {
    api::Response r = local(c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
  }
  // All four were refused before a blockhash was asked for.
  EXPECT_TRUE(rpc.blockhash_bodies.empty());
  rpc.send_reply = R"({"id":1,"error":{"code":-32002,"message":"insufficient funds"}})";
  api::Response r = local("{}");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(error_of(r), R"(broadcast failed: RPC sendTransaction error: {"code":-32002,"message":"insufficient funds"})");
}

// Counts on each run of calls finishing within the minute, since the window would otherwise let
// more through.
TEST_F(RegistryFixture, RateWindows) {
  const std::string owner = base::base58::encode(node_key.public_key());
  // Prepare and local share ten a minute; a request refused for a bad field
  // still takes its place.
  for (int i = 0; i < 10; ++i) {
    // Four local calls (0, 3, 6, 9), three prepares with an empty URI that is refused (1, 4, 7)
    // and three good prepares (2, 5, 8) fill the ten places. If refused ones did not count, the
    // next prepare would pass.
    api::Response r = i % 3 == 0 ? local("{}") : prepare(prepare_body(owner, i % 3 == 1 ? "" : "u"));
    EXPECT_NE(r.status, 429u) << i;
  }
  EXPECT_EQ(prepare(prepare_body(owner, "u")).status, 429u);
  api::Response r = local("{}");
  EXPECT_EQ(r.status, 429u);
  EXPECT_EQ(r.body, R"({"error":"rate limit exceeded — try again in 60s"})");
  // Submit has twenty of its own.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(submit(R"({"transaction_b64":"","owner_signature_b64":"!"})").status, 400u);
  // `!` is not base64, so the twenty before this were refused with 400 and still used up the
  // window. They were let in although the other window was already full.
  EXPECT_EQ(submit(R"({"transaction_b64":"","owner_signature_b64":"!"})").status, 429u);
}

TEST_F(RegistryFixture, MasterSecretAndBodyFirst) {
  // Refused before the window: a 401 does not count.
  for (int i = 0; i < 12; ++i) {
    // Twelve is more than the ten that prepare and local share. Had these counted, the valid local
    // call at the end would get 429 instead of 200.
    EXPECT_EQ(call(api::registry_8004_register_local, "/registry/8004/register-local", "{}", "wrong").status, 401u);
  }
  // A body the framework refuses is answered before the secret is looked at.
  EXPECT_EQ(call(api::registry_8004_register_submit, "/registry/8004/register-submit", "{", std::nullopt).status, 400u);
  // Well-formed JSON with a missing field is a 422, while the cut-off `{` above is a 400; neither
  // has a token, yet neither is a 401.
  EXPECT_EQ(call(api::registry_8004_register_submit, "/registry/8004/register-submit", R"({"transaction_b64":""})",
                 std::nullopt)
                .status,
            422u);
  EXPECT_EQ(local("{}").status, 200u);
}

TEST_F(RegistryFixture, CollectionOverrideThatIsNoKeyIsIgnored) {
  // The info route shows such a value as it is; building a transaction falls back to the network's
  // default collection.
  make(rpc.server.url("/"), "not a key!");
  api::Response r = prepare(prepare_body(base::base58::encode(node_key.public_key()), "u"));
  ASSERT_EQ(r.status, 200u);
  solana::Transaction tx = decode_b64(json::parse(r.body)["transaction_b64"]);
  const auto& ix = tx.message.instructions.at(0);
  // The collection is the instruction's account at index 4, which is in turn an index into
  // `account_keys`.
  EXPECT_EQ(tx.message.account_keys[ix.accounts[4]], services::registry_8004::network(false).default_collection);

  // The other half of the rule: an override that is a valid key does replace the default.
  const solana::PublicKey other = solana::Keypair::from_seed(seed(8)).public_key();
  make(rpc.server.url("/"), other.to_base58());
  r = prepare(prepare_body(base::base58::encode(node_key.public_key()), "u"));
  ASSERT_EQ(r.status, 200u);
  tx = decode_b64(json::parse(r.body)["transaction_b64"]);
  EXPECT_EQ(tx.message.account_keys[tx.message.instructions.at(0).accounts[4]], other);
}

}  // namespace
