/*
 * Answers with the portfolio history as JSON, taking the snapshot only once the access check has
 * passed.
 */
#include "api/portfolio_routes.hpp"

#include "api/access.hpp"
#include "services/portfolio.hpp"

namespace api {

boost::asio::awaitable<Response> portfolio_history(ApiState state, Request req) {
  if (auto refused = require_read_or_master_access(state, req)) co_return std::move(*refused);
  co_return json_response(200, services::portfolio_history_json(state->portfolio.snapshot()));
}

}  // namespace api
