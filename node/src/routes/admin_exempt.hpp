// The admin routes of the exempt-agent set: GET "/admin/exempt" lists it,
// POST "/admin/exempt" {"agent_id": "<64 hex>"} adds one id, DELETE
// "/admin/exempt/{agent_id}" removes one. Every change rewrites
// "exempt_agents.json" while the set's lock is held, so the file always
// holds the set as one complete change left it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/admin_exempt_file.hpp"
#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

boost::asio::awaitable<Response> admin_exempt_list(ApiState state, Request req);
boost::asio::awaitable<Response> admin_exempt_add(ApiState state, Request req);
boost::asio::awaitable<Response> admin_exempt_remove(ApiState state, Request req);

}  // namespace api
