// Read-only views of the tables the node fills: GET "/peers",
// "/reputation/{agent_id}" and "/batch/{agent_id}/{epoch}" (this node's own
// finished epochs only).
//
//   GET /reputation/<64 hex> -> {"agent_id":...,"cooperation":...,...}
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

boost::asio::awaitable<Response> get_peers(ApiState state, Request req);
boost::asio::awaitable<Response> get_reputation(ApiState state, Request req);
boost::asio::awaitable<Response> get_batch(ApiState state, Request req);
// The epoch is part of the path's shape: a path that does not hold an
// unsigned number is refused before any access check.
std::optional<Response> read_batch_path(const ApiState& state, const Request& req);

}  // namespace api
