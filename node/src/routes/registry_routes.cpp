/*
 * Describes the 8004 registry and registers agents in it, either in two requests for an owner who
 * signs elsewhere or in one with the node's own key. Prepare checks the input, fetches a blockhash
 * and builds a transaction; submit takes that transaction back with the owner's signature, checks
 * its shape and broadcasts it. The local route runs the same build, signing and broadcast in a
 * single call. Both signing paths meet in with_owner_signature and broadcast, and the network is
 * chosen by state->rpc_is_mainnet throughout.
 */
#include "routes/registry_routes.hpp"

#include <fmt/format.h>

#include "api/access.hpp"
#include "api/json_writer.hpp"
#include "api/log.hpp"
#include "routes/solana_rpc.hpp"
#include "routes/unicode_text.hpp"
#include "base/base64.hpp"
#include "services/registry_8004.hpp"
#include "solana/rpc_client.hpp"
#include "solana/transaction.hpp"

namespace api {

const Record<RegisterPrepareRequest> kRegisterPrepareRequest{
    "RegisterPrepareRequest",
    {field("owner_pubkey", &RegisterPrepareRequest::owner_pubkey),
     field("agent_uri", &RegisterPrepareRequest::agent_uri)}};
const Record<RegisterSubmitRequest> kRegisterSubmitRequest{
    "RegisterSubmitRequest",
    {field("transaction_b64", &RegisterSubmitRequest::transaction_b64),
     field("owner_signature_b64", &RegisterSubmitRequest::owner_signature_b64)}};
const Record<RegisterLocalRequest> kRegisterLocalRequest{"RegisterLocalRequest",
                                                         {field("agent_uri", &RegisterLocalRequest::agent_uri)}};

namespace {

namespace registry = services::registry_8004;

constexpr std::string_view kRateLimited = "rate limit exceeded — try again in 60s";
// This text states a contract that the submit handler enforces: a 64-byte signature, and the owner
// in slot 0. Change them together.
constexpr std::string_view kSigningHint =
    "Sign message_b64 with your Ed25519 owner keypair (64-byte signature). Then POST { transaction_b64, "
    "owner_signature_b64 } to /registry/8004/register-submit. Or deserialize transaction_b64, add owner signature at "
    "index 0, and broadcast yourself.";

// The configured collection when it is a key; one that does not parse is
// ignored, and the network's default applies.
std::optional<solana::PublicKey> collection_override(const ApiState& state) {
  if (!state->config->registry_8004_collection) return std::nullopt;
  auto key = solana::PublicKey::from_base58(*state->config->registry_8004_collection);
  if (!key) return std::nullopt;
  return *key;
}

// The mesh's RPC endpoint (not the trading one), through the node's shared
// outbound client; each call brings its own time limit and id.
boost::asio::awaitable<base::Result<solana::Blockhash>> fetch_blockhash(const ApiState& state) {
  // A client that cannot be made is returned as an error like a failed call, so the handlers
  // answer 502 for both.
  auto rpc = solana_rpc(state, state->config->rpc_url);
  if (!rpc) co_return std::unexpected(std::move(rpc.error()));
  co_return co_await (*rpc)->get_latest_blockhash();
}

// Expects base64 text whose signature slots are already filled. The string that comes back is what
// callers log and link to as the transaction's signature.
boost::asio::awaitable<base::Result<std::string>> broadcast(const ApiState& state, std::string transaction_b64) {
  auto rpc = solana_rpc(state, state->config->rpc_url);
  if (!rpc) co_return std::unexpected(std::move(rpc.error()));
  co_return co_await (*rpc)->send_transaction(std::move(transaction_b64));
}

// Puts `signature` into slot 0 of the decoded transaction and encodes it again.
base::Result<std::string> with_owner_signature(solana::Transaction tx, const solana::Signature& signature) {
  // There is no bounds check here, so the transaction must have at least one signature slot. The
  // submit handler demands exactly two before it calls this. Other slots keep what they held.
  tx.signatures[0] = signature;
  auto wire = tx.encode();
  if (!wire) return std::unexpected(std::move(wire.error()));
  return base::base64::encode(*wire);
}

// The asset key is passed only by the local route; a client of the two-step route already has it
// from the prepare answer.
Response broadcast_answer(const registry::Network& net, const std::string& signature,
                          std::optional<std::string> asset_pubkey = std::nullopt) {
  JsonWriter w;
  w.begin_object();
  if (asset_pubkey) w.field("asset_pubkey", *asset_pubkey);
  w.field("explorer", registry::explorer_link(net, signature));
  w.field("signature", signature);
  w.end_object();
  return json_response(200, std::move(w).take());
}

}  // namespace

boost::asio::awaitable<Response> registry_8004_info(ApiState state, Request) {
  const registry::Network& net = registry::network(state->rpc_is_mainnet);
  JsonWriter w;
  w.begin_object();
  // The override as configured, unvalidated: what the operator wrote.
  w.field("collection", state->config->registry_8004_collection.value_or(net.default_collection.to_base58()));
  w.field("indexer_url", net.indexer_url);
  w.key("indexer_urls");
  w.begin_object();
  // Both indexers are listed whichever network is active; indexer_url above is the active one.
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

// Builds an unsigned-by-owner transaction and hands it to the client. The cheap checks on URI and
// key come before the blockhash fetch, so a malformed request costs no RPC call, though it does
// use up a place in the rate window.
boost::asio::awaitable<Response> registry_8004_register_prepare(ApiState state, Request req) {
  auto body = json_body(req, kRegisterPrepareRequest);
  if (!body) co_return std::move(body.error());
  // Counted from here on, whatever becomes of the request.
  if (!state->registry_prepare_window.admit(now_secs())) co_return json_error(429, kRateLimited);

  // An absent agent_uri and an empty one are treated alike, and both get the 400 below.
  const std::string uri = body->agent_uri.value_or("");
  if (uri.empty() || uri.size() > kMaxPrepareUriBytes) co_return json_error(400, "agent_uri must be 1–256 characters");
  if (has_control_character(uri)) co_return json_error(400, "agent_uri: control characters not allowed");
  auto owner = solana::PublicKey::from_base58(body->owner_pubkey);
  if (!owner) co_return json_error(400, "invalid owner_pubkey: expected base58 Solana pubkey");

  // The blockhash becomes part of the message the owner signs. Solana accepts a transaction only
  // while its blockhash is recent, so a client that waits too long before submitting has to
  // prepare again.
  auto blockhash = co_await fetch_blockhash(state);
  if (!blockhash) {
    kLog.warn("registry-prepare: blockhash fetch failed: {}", blockhash.error().to_string());
    co_return json_error(502, fmt::format("blockhash fetch failed: {}", blockhash.error().to_string()));
  }
  // A URI of 251 to 256 bytes passed the check above and is refused here.
  auto built = registry::build_register_tx(*owner, uri, *blockhash, state->rpc_is_mainnet, collection_override(state),
                                           std::nullopt);
  if (!built) co_return json_error(500, fmt::format("tx build failed: {}", built.error().to_string()));

  JsonWriter w;
  w.begin_object();
  w.field("asset_pubkey", built->asset_pubkey);
  // The client signs the bytes of message_b64 and sends transaction_b64 back to submit; the two
  // describe the same transaction.
  w.field("message_b64", built->message_b64);
  w.field("signing_hint", kSigningHint);
  w.field("transaction_b64", built->transaction_b64);
  w.end_object();
  co_return json_response(200, std::move(w).take());
}

// Works only from what the client sends, with no lookup of an earlier prepare. The checks
// therefore fix the transaction's shape, from signature size through slot count and instruction
// count to program id, before anything is broadcast.
boost::asio::awaitable<Response> registry_8004_register_submit(ApiState state, Request req) {
  auto body = json_body(req, kRegisterSubmitRequest);
  if (!body) co_return std::move(body.error());
  if (!state->registry_submit_window.admit(now_secs())) co_return json_error(429, kRateLimited);

  auto signature = base::base64::decode(body->owner_signature_b64);
  if (!signature) {
    co_return json_error(400, fmt::format("invalid owner_signature_b64: {}", signature.error().message()));
  }
  // The copy into the fixed-size owner_signature further down does not check lengths, so this test
  // has to come first.
  if (signature->size() != 64) {
    co_return json_error(400, fmt::format("owner_signature_b64 must be 64 bytes, got {}", signature->size()));
  }
  // Tested before decoding, so no more than this is ever decoded.
  if (body->transaction_b64.size() > kMaxTransactionB64) {
    co_return json_error(413, "transaction_b64: exceeds maximum transaction size");
  }
  auto wire = base::base64::decode(body->transaction_b64);
  if (!wire) co_return json_error(400, fmt::format("invalid transaction_b64: {}", wire.error().message()));
  // The decoder bounds every length and index: a program index outside the
  // account keys is refused here, before anything reads it.
  auto tx = solana::Transaction::decode(*wire);
  if (!tx) co_return json_error(400, fmt::format("transaction deserialize failed: {}", tx.error().message()));
  // Slot 0 is the owner's and slot 1 the asset's. Only slot 0 is overwritten below, so the asset's
  // signature must already be in the submitted transaction.
  if (tx->signatures.size() != 2) {
    co_return json_error(400, fmt::format("expected 2 signature slots (owner + asset), got {}", tx->signatures.size()));
  }
  // This refers into *tx, as does program below. Neither may be read once *tx has been moved into
  // with_owner_signature.
  const auto& instructions = tx->message.instructions;
  // With exactly one instruction, the program test below covers the whole transaction; a second
  // instruction could call another program without being looked at.
  if (instructions.size() != 1) {
    co_return json_error(400,
                         fmt::format("transaction must contain exactly 1 instruction, got {}", instructions.size()));
  }
  const registry::Network& net = registry::network(state->rpc_is_mainnet);
  // An instruction names its program by position in account_keys: with program_id_index 3, the
  // program is the fourth key.
  const solana::PublicKey& program = tx->message.account_keys[instructions[0].program_id_index];
  if (program != net.program_id) {
    co_return json_error(400, fmt::format("invalid program ID: expected {}, got {}", net.program_id.to_base58(),
                                          program.to_base58()));
  }

  // Neither signature is verified here: the cluster does that.
  solana::Signature owner_signature;
  std::copy(signature->begin(), signature->end(), owner_signature.begin());
  auto signed_b64 = with_owner_signature(std::move(*tx), owner_signature);
  if (!signed_b64) co_return json_error(500, fmt::format("re-serialize failed: {}", signed_b64.error().message()));

  // Failures up to this point are answered with 400, 413, 429 or 500; a failed broadcast gets 502,
  // with the RPC client's account in the text.
  auto sent = co_await broadcast(state, std::move(*signed_b64));
  if (!sent) {
    kLog.warn("8004 registration broadcast failed: {}", sent.error().to_string());
    co_return json_error(502, fmt::format("broadcast failed: {}", sent.error().to_string()));
  }
  kLog.info("8004 registration broadcast: tx={}", *sent);
  co_return broadcast_answer(net, *sent);
}

// Does prepare, sign and submit in one request, with the node as owner. It draws on the same rate
// window as register-prepare, so calls to either route use up the other's allowance.
boost::asio::awaitable<Response> registry_8004_register_local(ApiState state, Request req) {
  auto body = json_body(req, kRegisterLocalRequest);
  if (!body) co_return std::move(body.error());
  if (!state->registry_prepare_window.admit(now_secs())) co_return json_error(429, kRateLimited);

  // The node's identity key is an Ed25519 key, so its public half is a Solana address.
  const solana::PublicKey owner(state->agent_id);
  const std::string raw_uri = body->agent_uri.value_or("");
  // The view owns no text. raw_uri is a named local, so it stays in the coroutine frame across the
  // awaits below.
  const std::string_view uri = trim_white_space(raw_uri);
  // The limit applies after trimming, so 250 bytes with a space at each end pass. Unlike in
  // prepare, an absent or blank URI is not refused here and goes to the builder as empty text.
  if (uri.size() > registry::kMaxAgentUriBytes) co_return json_error(400, "agent_uri exceeds 250 bytes");
  if (has_control_character(uri)) co_return json_error(400, "agent_uri contains control characters");
  // Tested before the blockhash fetch, so a node that cannot sign makes no RPC call.
  if (!state->signing_key) co_return json_error(500, "no signing key");

  auto blockhash = co_await fetch_blockhash(state);
  if (!blockhash) {
    co_return json_error(502, fmt::format("blockhash fetch failed: {}", blockhash.error().to_string()));
  }
  auto built = registry::build_register_tx(owner, uri, *blockhash, state->rpc_is_mainnet, collection_override(state),
                                           std::nullopt);
  if (!built) co_return json_error(500, fmt::format("tx build failed: {}", built.error().to_string()));

  // The signature must cover the raw message bytes, not their base64 text, so the message is
  // decoded before signing.
  auto message = base::base64::decode(built->message_b64);
  if (!message) co_return json_error(500, fmt::format("message decode failed: {}", message.error().message()));
  const solana::Signature node_signature = state->signing_key->sign(*message);
  // The builder returns the transaction as text, so it is decoded again to reach slot 0. The
  // message inside must stay as built, or the signature just made would no longer match it.
  auto wire = base::base64::decode(built->transaction_b64);
  if (!wire) co_return json_error(500, fmt::format("tx decode failed: {}", wire.error().message()));
  auto tx = solana::Transaction::decode(*wire);
  if (!tx) co_return json_error(500, fmt::format("tx deserialize failed: {}", tx.error().message()));
  auto signed_b64 = with_owner_signature(std::move(*tx), node_signature);
  if (!signed_b64) co_return json_error(500, fmt::format("re-serialize failed: {}", signed_b64.error().message()));

  auto sent = co_await broadcast(state, std::move(*signed_b64));
  if (!sent) {
    kLog.warn("8004 register-local broadcast failed: {}", sent.error().to_string());
    co_return json_error(502, fmt::format("broadcast failed: {}", sent.error().to_string()));
  }
  kLog.info("8004 register-local broadcast: tx={}", *sent);
  // The asset key is included because this caller has had no prepare answer to learn it from.
  co_return broadcast_answer(registry::network(state->rpc_is_mainnet), *sent, built->asset_pubkey);
}

}  // namespace api
