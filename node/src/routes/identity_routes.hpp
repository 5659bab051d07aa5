// Who the node is: GET "/identity", POST "/identity/sign" (the node key
// signs the caller's bytes) and GET "/identity/export-key" (the key itself,
// as a Solana-style keypair in base58).
//
//   POST /identity/sign {"bytes_hex":"68656c6c6f"}
//   -> {"agent_id":"<64 hex>","signature_hex":"<128 hex>"}
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

boost::asio::awaitable<Response> get_identity(ApiState state, Request req);
boost::asio::awaitable<Response> identity_sign(ApiState state, Request req);
boost::asio::awaitable<Response> identity_export_key(ApiState state, Request req);
// Export refuses before any access check when no master secret is configured.
std::optional<Response> read_export_key(const ApiState& state, const Request& req);

}  // namespace api
