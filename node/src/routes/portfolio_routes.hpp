// The agent's portfolio, read tier: GET "/portfolio/history" answers the
// recorded events, newest first ({"events":[{"type":"bounty",...}]});
// GET "/portfolio/balances" the node wallet's SOL and token balances read
// from the trading RPC endpoint ({"tokens":[{"mint","amount","decimals"}]}).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

boost::asio::awaitable<Response> portfolio_history(ApiState state, Request req);
boost::asio::awaitable<Response> portfolio_balances(ApiState state, Request req);

}  // namespace api
