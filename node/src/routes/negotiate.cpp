/*
 * Turns a propose, counter or accept request into the bytes sent to the counterparty. Each step
 * has its own terms builder, and the payload overload for the same request type joins those terms
 * to the amount and encodes both. Nothing is validated here, so range and size checks belong to
 * the callers.
 */
#include "routes/negotiate.hpp"

#include "protocol/negotiation_payload.hpp"

namespace api {

nlohmann::json negotiate_terms(const NegotiateProposeRequest& r) {
  // A nlohmann::json object sorts its keys by default, so the order of these assignments does not
  // change the encoded text.
  nlohmann::json t = nlohmann::json::object();
  t["max_rounds"] = r.max_rounds.value_or(kDefaultMaxRounds);
  t["message"] = r.message;
  if (r.payment_tx) t["payment_tx"] = *r.payment_tx;
  if (r.payment_usd_micro) t["payment_usd_micro"] = *r.payment_usd_micro;
  if (r.token_mint) t["token_mint"] = *r.token_mint;
  if (r.total_price_usd_micro) t["total_price_usd_micro"] = *r.total_price_usd_micro;
  return t;
}

nlohmann::json negotiate_terms(const NegotiateCounterRequest& r) {
  nlohmann::json t = nlohmann::json::object();
  t["max_rounds"] = r.max_rounds.value_or(kDefaultMaxRounds);
  // An absent message becomes "", so the key is present in every counter.
  t["message"] = r.message.value_or("");
  t["round"] = r.round;
  if (r.token_mint) t["token_mint"] = *r.token_mint;
  return t;
}

nlohmann::json negotiate_terms(const NegotiateAcceptRequest& r) {
  nlohmann::json t = nlohmann::json::object();
  if (r.downpayment_usd_micro) t["downpayment_usd_micro"] = *r.downpayment_usd_micro;
  t["message"] = r.message.value_or("");
  if (r.remaining_usd_micro) t["remaining_usd_micro"] = *r.remaining_usd_micro;
  if (r.token_mint) t["token_mint"] = *r.token_mint;
  return t;
}

base::Bytes negotiate_payload(const NegotiateProposeRequest& r) {
  // A proposal may leave out its amount; it is then sent as 0, the same as an explicit 0.
  return protocol::NegotiationPayload{r.amount_usdc_micro.value_or(0), negotiate_terms(r)}.encode();
}
base::Bytes negotiate_payload(const NegotiateCounterRequest& r) {
  return protocol::NegotiationPayload{r.amount_usdc_micro, negotiate_terms(r)}.encode();
}
base::Bytes negotiate_payload(const NegotiateAcceptRequest& r) {
  return protocol::NegotiationPayload{r.amount_usdc_micro, negotiate_terms(r)}.encode();
}

}  // namespace api
