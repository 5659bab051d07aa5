// The access tiers of the local API.
//
// The router runs the check of each route's tier (router.hpp), once what the
// route reads first has been read; a check returns nothing when the request
// may pass, else the complete answer to send. Tokens travel as "Authorization: Bearer <token>" (WebSocket
// upgrades may carry them as the query parameter "token" instead) and are
// compared with the secrets in constant time.
//
//   if (auto refused = api::require_read_or_master_access(state, req)) return *refused;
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
// True when a Host header value names this machine's loopback interface:
// "localhost" (any case), an IPv4 literal in 127.0.0.0/8 or the IPv6
// literal ::1 in brackets, each with an optional decimal port.
bool is_loopback_host(std::string_view host);

// While no master secret is configured every route is open to whoever can
// reach the port, and a web page that rebinds its own name to 127.0.0.1 can
// reach it from the user's browser: the browser then sends the page's name
// as Host. Such a request (or one with no Host, or several) is refused with
// 403 {"error":"invalid Host header"}. With a master secret the tokens
// protect the API and Host is not judged.
std::optional<Response> refuse_foreign_host(const ApiState& state, const Request& req);

// The hosted tier's token, looked up by the caller.
std::optional<std::string> resolve_hosted_token(const Request& req);

}  // namespace api
