// The HTTP and WebSocket server of the local API (plain HTTP/1.1).
//
//   asio::co_spawn(ex, api::serve(state, endpoint, cors_origins), asio::detached);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

#include "api/router.hpp"
#include "api/state.hpp"

namespace api {

// Request bodies above this size are refused with 413.
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;

// Builds the router, binds `address` and serves until the server fails.
// A bind failure is logged and ends the task; the node runs on without API.
asio::awaitable<void> serve(ApiState state, asio::ip::tcp::endpoint address, std::vector<std::string> cors_origins);

// Serves connections from an already bound acceptor with `router`, one task
// per connection, until accepting fails.
asio::awaitable<void> serve_on(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router);

// "127.0.0.1:8080", "[::1]:8080".
std::string format_endpoint(const asio::ip::tcp::endpoint& ep);

}  // namespace api
