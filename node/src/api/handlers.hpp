// The route handlers of the local API, one declaration each; the route table
// (routes.cpp) names them. Each takes a copy of the state and the request
// and runs its own access check.
#pragma once

#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

// Event and inbox streams (streams.cpp).
asio::awaitable<Response> ws_events_handler(ApiState state, Request request);
asio::awaitable<Response> ws_inbox_handler(ApiState state, Request request);
asio::awaitable<void> ws_events_task(ApiState state, WsConnection& ws);
asio::awaitable<void> ws_inbox_task(ApiState state, WsConnection& ws);

}  // namespace api
