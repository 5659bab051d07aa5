// POST "/wallet/x402/pay" (master tier): pays an x402 paywall from the
// node's own wallet. The agent posts the paywall's payment-required document;
// the node answers with the signed payment for the agent to present.
//
//   POST /wallet/x402/pay {"payment_required_b64":"<base64 of the 402 document>"}
//   -> 200 {"amount_micro":10000,"amount_usdc":0.01,"network":"solana:...","pay_to":"...",
//           "payment_signature":"<base64 of the payment document>"}
//
// Nothing is kept and nothing is sent but the blockhash request to the
// trading RPC endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "api/http.hpp"
#include "api/json_record.hpp"
#include "api/state.hpp"

namespace api {

struct X402PayRequest {
  std::string payment_required_b64;
};
extern const Record<X402PayRequest> kX402PayRequest;

boost::asio::awaitable<Response> x402_pay(ApiState state, Request req);

}  // namespace api
