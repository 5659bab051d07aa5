/*
 * Calls the registry info handler through a harness and checks what it tells a client: the
 * network, the addresses that go with it and the steps to register. Each case builds its own state
 * from options(), so the cases differ only in RPC URL and collection override. One test looks at
 * parsed fields, the other at the raw text.
 */
#include "api/registry_routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node_loop_fake.hpp"

namespace {

using api_test::ApiHarness;
using nlohmann::json;

const std::string kSecret = "s3cret";

// Without an override the collection stays unset, and the answer then shows the one that belongs
// to the network.
api::ApiStateOptions options(std::string rpc_url, std::optional<std::string> collection = std::nullopt) {
  api::ApiStateOptions o;
  o.api_secret = kSecret;
  o.rpc_url = std::move(rpc_url);
  o.registry_8004_collection = std::move(collection);
  return o;
}

// A URL that names neither network, such as the local address, is described as devnet and gets the
// devnet addresses. An override replaces the collection alone: program_id and network still follow
// the URL.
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
  for (const auto& c : cases) {
    ApiHarness h(options(c.rpc_url, c.collection));
    // Open: no credentials needed although a master secret is set.
    api::Response r = h.call(api::registry_8004_info, api_test::get("/registry/8004/info"));
    ASSERT_EQ(r.status, 200u) << c.rpc_url;
    json body = json::parse(r.body);
    EXPECT_EQ(body["network"], c.network);
    EXPECT_EQ(body["program_id"], c.program_id);
    EXPECT_EQ(body["collection"], c.collection_shown);
    // This address is the same for both networks, so it is no column of the table.
    EXPECT_EQ(body["mpl_core"], "CoREENxT6tW1HoK8ypY1SxRMZTcVPm7R94rH4PZNhX7d");
    // The network is called mainnet-beta but its indexer is listed under mainnet, so the name is
    // mapped before the lookup. The single indexer_url must equal the entry for the current
    // network.
    EXPECT_EQ(body["indexer_url"], body["indexer_urls"][c.network == "devnet" ? "devnet" : "mainnet"]);
    for (const auto& [name, url] : body["indexer_urls"].items()) {
      EXPECT_TRUE(url.get<std::string>().starts_with("https://")) << name;
      EXPECT_TRUE(url.get<std::string>().ends_with("/v2/graphql")) << name;
    }
    EXPECT_EQ(body["steps"].size(), 5u);
    EXPECT_EQ(body["register_via_node"]["submit"], "POST /registry/8004/register-submit");
  }
}

// The body is checked as text because json::parse sorts object keys itself and would hide a wrong
// order.
TEST(RegistryInfo, KeysInAscendingOrder) {
  ApiHarness h(options("https://api.mainnet-beta.solana.com"));
  api::Response r = h.call(api::registry_8004_info, api_test::get("/registry/8004/info"));
  EXPECT_TRUE(r.body.starts_with(
      R"({"collection":"DbjsWo7iUs7QZyJxLgNyVxvAAjQZCXroJHoGok8h8Umg","indexer_url":")"));
  // The text is checked in two pieces, which leaves out the indexer URLs between them. This piece
  // runs to the closing brace, so steps must be the last key.
  EXPECT_NE(r.body.find(
                R"(,"mpl_core":"CoREENxT6tW1HoK8ypY1SxRMZTcVPm7R94rH4PZNhX7d","network":"mainnet-beta","note":"Your Pellum agent_id hex == your Solana owner pubkey (base58). No extra keys needed.","program_id":"8oo4dC4JvBLwy5tGgiH3WwK4B9PWxL9Z4XjA2jzkQMbQ","register_via_node":{"prepare":"POST /registry/8004/register-prepare","submit":"POST /registry/8004/register-submit"},"steps":["1. POST /registry/8004/register-prepare with { owner_pubkey, agent_uri? }","2. Sign the returned message_b64 with your Ed25519/owner keypair","3. POST /registry/8004/register-submit with { transaction_b64, owner_signature_b64 }","4. Save the asset_pubkey — it is your permanent 8004 identity","5. Within ~30 seconds the indexer will reflect your registration"]})"),
            std::string::npos)
      << r.body;
}

}  // namespace
