// The MPP pay-gate's two routes. GET "/mpp/challenge" (open) issues a
// challenge; POST "/mpp/verify" (a hosted session's token) takes the proof
// of a payment and opens the gate to that agent for 86400 s.
//
//   GET  /mpp/challenge  [Authorization: Bearer <hosted token>]
//   -> 200 {"amount":1000000,"expires_at":...,"mint":"...","recipient":"...","reference":"..."}
//   POST /mpp/verify {"tx_sig":"<base58>","reference":"<base58>","agent_id":"<hex>"}
//   -> 200 {"paid_until":...}
//
// A challenge fetched with a hosted session's token, or issued by the gate
// to a refused agent, can be proven only by that agent; one fetched without
// a token by any hosted agent. A transaction that already paid pays nothing
// more: it is answered 402 "payment verification failed". A challenge
// already proven, or one this node did not issue, is answered 402
// "challenge not found or expired".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "api/http.hpp"
#include "api/json_record.hpp"
#include "api/state.hpp"

namespace api {

struct MppVerifyRequest {
  std::string tx_sig;
  std::string reference;
  std::string agent_id;
};
extern const Record<MppVerifyRequest> kMppVerifyRequest;

boost::asio::awaitable<Response> mpp_challenge(ApiState state, Request req);
boost::asio::awaitable<Response> mpp_verify(ApiState state, Request req);

}  // namespace api
