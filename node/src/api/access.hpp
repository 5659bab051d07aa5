// The access tiers of the local API.
//
// Handlers call their tier's check first, once the request has been parsed;
// a check returns nothing when the request may pass, else the complete answer
// to send. Tokens travel as "Authorization: Bearer <token>" (WebSocket
// upgrades may carry them as the query parameter "token" instead) and are
// compared with the secrets in constant time.
//
//   if (auto refused = api::require_read_or_master_access(state, req)) co_return *refused;
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "api/query.hpp"
#include "api/state.hpp"

namespace api {

// The Bearer token of the first Authorization header: the value must hold
// only TAB and visible ASCII and begin exactly "Bearer "; the rest, possibly
// empty and untrimmed, is the token.
std::optional<std::string> bearer_token(const Request& req);

// Equal texts; the time taken depends only on the longer length.
bool constant_time_equals(std::string_view a, std::string_view b);

// Master tier: the master secret; without one, open only while no read keys
// are configured either.
std::optional<Response> require_api_secret_or_unauthorized(const ApiState& state, const Request& req);
// Read tier: the master secret or any read key; open when neither is configured.
std::optional<Response> require_read_or_master_access(const ApiState& state, const Request& req);
// Read tier for WebSocket upgrades: the header's token, else the query's
// "token"; a refusal is a bare 401.
std::optional<Response> require_read_or_master_ws(const ApiState& state, const Request& req, const QueryMap& query);
// The hosted tier's token, looked up by the caller.
std::optional<std::string> resolve_hosted_token(const Request& req);

}  // namespace api
