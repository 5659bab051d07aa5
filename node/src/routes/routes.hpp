// The route table of the local API: every method and path it serves, each
// with its tier, handler and what is read before the tier is judged. The
// server framework (api/) serves whatever list it is handed; whoever starts
// the server hands it this one.
//
//   asio::co_spawn(ex, api::serve(state, endpoint, origins, api::route_table()), asio::detached);
//   auto router = api::build_router(state, origins);  // the same table, without a listener
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/router.hpp"
#include "api/state.hpp"

namespace api {

// Every route of the API, in registration order.
const std::vector<Route>& route_table();

// The router with every route of `route_table()`.
std::shared_ptr<const Router> build_router(ApiState state, const std::vector<std::string>& cors_origins);

}  // namespace api
