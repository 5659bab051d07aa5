// The route handlers of the local API, one declaration each; the route table
// (routes.cpp) names them. Each takes a copy of the state and the request
// once the router has read what the route reads first and checked its tier.
#pragma once

#include <optional>

#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

// Event and inbox streams (streams.cpp).
asio::awaitable<Response> ws_events_handler(ApiState state, Request request);
asio::awaitable<Response> ws_inbox_handler(ApiState state, Request request);
asio::awaitable<void> ws_events_task(SharedSubscription<PublishedEvent> sub, WsConnection& ws);
asio::awaitable<void> ws_inbox_task(SharedSubscription<PublishedInbound> sub, WsConnection& ws);
// What both read before access, in order: a valid WebSocket request, then
// the page's origin.
std::optional<Response> read_stream_upgrade(const ApiState& state, const Request& req);

}  // namespace api
