// GET "/ws/hosted/inbox": a hosted agent's inbox. Every inbound envelope
// addressed to the agent is sent as its inbox record; the bearer token
// (header, or the deprecated "token" query parameter) names the session, and
// the stream ends with an error frame once the session is gone or expired.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

boost::asio::awaitable<Response> ws_hosted_inbox_handler(ApiState state, Request req);
boost::asio::awaitable<void> ws_hosted_inbox_task(ApiState state, SharedSubscription<PublishedInbound> sub,
                                                  WsConnection& ws, std::string token);

}  // namespace api
