// GET "/ws/topics?topic=<name>": follows one named topic. Opening the stream
// asks the node loop to subscribe "/pellum/v1/t/<name>", and every BROADCAST
// that reaches the node from then on whose payload names that topic is sent
// to the client as its inbox record.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

boost::asio::awaitable<Response> ws_topics_handler(ApiState state, Request req);
// What it reads before access, in order: a valid WebSocket request, the
// query's "topic", the page's origin.
std::optional<Response> read_topic_stream(const ApiState& state, const Request& req);
boost::asio::awaitable<void> ws_topics_task(SharedSubscription<PublishedInbound> sub, WsConnection& ws, std::string topic);

// A text as a quoted, escaped literal ("a\"b"), for log lines that show
// outside input.
std::string debug_quoted(std::string_view text);

}  // namespace api
