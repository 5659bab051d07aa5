#include "api/negotiate.hpp"

#include <utility>

namespace api {

base::Bytes build_negotiate_payload(uint64_t amount, nlohmann::json terms) {
  auto bid = protocol::encode_bid_amount(amount);
  base::Bytes out(bid.begin(), bid.end());
  // nlohmann's objects are ordered maps (keys ascending by byte), and its
  // compact writer escapes exactly '"', '\\' and the characters below U+0020
  // (\b \t \n \f \r by name, the rest as \u00xx in lower case), leaving
  // '/', U+007F and non-ASCII text as raw UTF-8. Text that reaches here came
  // out of a JSON parser and is valid UTF-8; the replace handler only keeps
  // a malformed string from throwing.
  const std::string text = terms.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

nlohmann::json negotiate_terms(const NegotiateProposeRequest& r) {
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
  return build_negotiate_payload(r.amount_usdc_micro.value_or(0), negotiate_terms(r));
}
base::Bytes negotiate_payload(const NegotiateCounterRequest& r) {
  return build_negotiate_payload(r.amount_usdc_micro, negotiate_terms(r));
}
base::Bytes negotiate_payload(const NegotiateAcceptRequest& r) {
  return build_negotiate_payload(r.amount_usdc_micro, negotiate_terms(r));
}

}  // namespace api
