/*
 * Answers one GET with a description of the agent registry, built from the network the node's
 * state selects and from fixed texts. Nothing of the request is read and nothing is awaited, so
 * the answer depends on the node's configuration alone. Keys are written in ascending byte order,
 * in the nested objects too.
 */
#include "api/registry_routes.hpp"

#include "api/json_writer.hpp"
#include "services/registry_8004.hpp"

namespace api {

namespace registry = services::registry_8004;

boost::asio::awaitable<Response> registry_8004_info(ApiState state, Request) {
  // This one flag decides the default collection, the indexer, the network name and the program id
  // together, so they cannot come from different networks.
  const registry::Network& net = registry::network(state->rpc_is_mainnet);
  JsonWriter w;
  w.begin_object();
  // The override as configured, unvalidated: what the operator wrote.
  w.field("collection", state->registry_8004_collection.value_or(net.default_collection.to_base58()));
  w.field("indexer_url", net.indexer_url);
  w.key("indexer_urls");
  w.begin_object();
  // Both indexers are listed whichever network is active, hence the explicit false and true.
  w.field("devnet", registry::network(false).indexer_url);
  w.field("mainnet", registry::network(true).indexer_url);
  w.end_object();
  w.field("mpl_core", registry::kMplCoreProgram.to_base58());
  w.field("network", net.name);
  w.field("note", "Your Pellum agent_id hex == your Solana owner pubkey (base58). No extra keys needed.");
  w.field("program_id", net.program_id.to_base58());
  w.key("register_via_node");
  w.begin_object();
  w.field("prepare", "POST /registry/8004/register-prepare");
  w.field("submit", "POST /registry/8004/register-submit");
  w.end_object();
  w.key("steps");
  w.begin_array();
  for (std::string_view step : {
           "1. POST /registry/8004/register-prepare with { owner_pubkey, agent_uri? }",
           "2. Sign the returned message_b64 with your Ed25519/owner keypair",
           "3. POST /registry/8004/register-submit with { transaction_b64, owner_signature_b64 }",
           "4. Save the asset_pubkey — it is your permanent 8004 identity",
           "5. Within ~30 seconds the indexer will reflect your registration",
       }) {
    w.value(step);
  }
  w.end_array();
  w.end_object();
  co_return json_response(200, std::move(w).take());
}

}  // namespace api
