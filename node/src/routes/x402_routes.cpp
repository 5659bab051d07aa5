/*
 * Turns a posted payment-required document into a signed Solana payment that the caller presents
 * itself. x402_pay picks an offer for the configured network and checks its amount before any
 * network call, so a refused offer costs no RPC request. Then it fetches a blockhash, signs, and
 * wraps the transaction in a document returned as base64. Faults in the offer answer 400, a failed
 * blockhash fetch 502, and a missing key or failed serialization 500.
 */
#include "routes/x402_routes.hpp"

#include <fmt/format.h>

#include "api/access.hpp"
#include "api/json_writer.hpp"
#include "api/log.hpp"
#include "routes/solana_rpc.hpp"
#include "routes/unicode_text.hpp"
#include "base/base64.hpp"
#include "services/x402.hpp"

namespace api {

const Record<X402PayRequest> kX402PayRequest{
    "X402PayRequest", {field("payment_required_b64", &X402PayRequest::payment_required_b64)}};

namespace {

namespace x402 = services::x402;

// The answer to a document the node will not pay; `asked` is the amount of
// the offer read, for a refusal of the amount.
Response offer_refusal(const base::Error& e, std::string_view network, std::uint64_t asked) {
  using Errc = x402::OfferErrc;
  const std::error_code kind = e.kind();
  if (kind == Errc::invalid_base64) return json_error(400, "payment_required_b64: invalid base64");
  if (kind == Errc::missing_accepts) return json_error(400, "payment_required: missing accepts array");
  // This refusal carries the network the node pays on, so the caller can tell a wrong network from
  // a malformed document.
  if (kind == Errc::no_compatible_entry) {
    JsonWriter w;
    w.begin_object();
    w.field("error", "no compatible Solana exact-scheme entry in accepts");
    w.field("expected_network", network);
    w.end_object();
    return json_response(400, std::move(w).take());
  }
  if (kind == Errc::missing_pay_to) return json_error(400, "accepted entry missing payTo");
  if (kind == Errc::invalid_pay_to) return json_error(400, "payTo: invalid Solana pubkey");
  if (kind == Errc::invalid_asset) return json_error(400, "asset: invalid mint pubkey");
  if (kind == Errc::invalid_amount) return json_error(400, "accepted entry missing or invalid amount");
  if (kind == Errc::amount_too_large) {
    JsonWriter w;
    w.begin_object();
    w.field("amount_micro", asked);
    w.field("error", "payment amount exceeds MAX_X402_PAYMENT_MICRO");
    w.field("max_micro", x402::kMaxPaymentMicro);
    w.end_object();
    return json_response(400, std::move(w).take());
  }
  // Whatever kind matched no branch above ends here, so a new OfferErrc value reads as invalid
  // JSON until it gets a branch of its own.
  return json_error(400, "payment_required_b64: invalid JSON");
}

// A failure to get a client for the trading URL and a failed call both come back as the error, so
// x402_pay answers either with the same 502.
boost::asio::awaitable<base::Result<solana::Blockhash>> trading_blockhash(const ApiState& state) {
  auto rpc = solana_rpc(state, state->config->trade_rpc_url);
  if (!rpc) co_return std::unexpected(std::move(rpc.error()));
  co_return co_await (*rpc)->get_latest_blockhash();
}

}  // namespace

boost::asio::awaitable<Response> x402_pay(ApiState state, Request req) {
  auto body = json_body(req, kX402PayRequest);
  if (!body) co_return std::move(body.error());

  const bool mainnet = state->trade_rpc_is_mainnet;
  const std::string_view network = x402::network_id(mainnet);
  auto offer = x402::choose_offer(trim_white_space(body->payment_required_b64), mainnet);
  // No offer came back, so there is no amount to report and 0 is passed; the check below has an
  // offer and passes its real amount.
  if (!offer) co_return offer_refusal(offer.error(), network, 0);
  if (auto capped = x402::payable(*offer); !capped) co_return offer_refusal(capped.error(), network, offer->amount);

  // Solana accepts a transaction only while its blockhash is recent, so each payment fetches a new
  // one.
  auto blockhash = co_await trading_blockhash(state);
  if (!blockhash) {
    co_return json_error(502, fmt::format("blockhash fetch failed: {}", blockhash.error().to_string()));
  }
  if (!state->signing_key) co_return json_error(500, "no signing key");
  // The identity key is an Ed25519 key, and so the node's Solana wallet.
  const solana::Keypair payer = solana::Keypair::from_seed(state->signing_key->seed());
  auto wire = x402::payment_transaction(payer, *offer, *blockhash);
  if (!wire) {
    co_return json_error(500, fmt::format("transaction serialization failed: {}", wire.error().to_string()));
  }
  const std::string document = x402::payment_document(*offer, network, *wire);

  kLog.info("x402 payment: {} USDC micro → {} (network: {})", offer->amount, offer->pay_to_text, network);
  JsonWriter w;
  w.begin_object();
  w.field("amount_micro", offer->amount);
  // USDC has six decimals, so 2500000 micro gives 2.5. The integer field above stays the exact
  // amount.
  w.field("amount_usdc", static_cast<double>(offer->amount) / 1000000.0);
  w.field("network", network);
  w.field("pay_to", offer->pay_to_text);
  w.field("payment_signature", base::base64::encode(base::as_bytes(document)));
  w.end_object();
  co_return json_response(200, std::move(w).take());
}

}  // namespace api
