// The 8004 agent registry routes. GET "/registry/8004/info" (open to all)
// describes the registry the node works against: the network its RPC URL
// names, the registry program, the collection, the indexer and the steps
// of registering with an owner key held elsewhere.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

boost::asio::awaitable<Response> registry_8004_info(ApiState state, Request req);

}  // namespace api
