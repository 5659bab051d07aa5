// The agent's portfolio, read tier: GET "/portfolio/history" answers the
// recorded events, newest first ({"events":[{"type":"bounty",...}]}).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

boost::asio::awaitable<Response> portfolio_history(ApiState state, Request req);

}  // namespace api
