// The HTTP and WebSocket server of the local API (plain HTTP/1.1).
//
//   asio::co_spawn(ex, api::serve(state, endpoint, cors_origins, api::route_table()), asio::detached);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "api/router.hpp"
#include "api/state.hpp"

namespace api {

// Request bodies above this size are refused with 413.
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;

// Connections the API serves at once by default: every stream reader holds
// one for as long as it reads, and each costs a file descriptor.
inline constexpr std::size_t kDefaultMaxConnections = 512;

// What one client may hold, and for how long. Each limit is logged when it
// bites (the first time at once, then at most once a minute).
struct ServerLimits {
  // Connections served at once. Past it the server accepts no more until
  // one ends; new clients wait in the listen backlog.
  std::size_t max_connections = kDefaultMaxConnections;
  // From the moment the server waits for a request until its last header
  // byte, however slowly the bytes arrive (a client that trickles a header
  // cannot hold a connection); also the idle time between requests.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // A stream whose client takes none of what is queued for it for this long
  // is cut off. Until then it holds at most about two write buffers of
  // frames and skips the records it falls behind on.
  std::chrono::milliseconds stalled_stream_timeout = std::chrono::seconds(30);
  // The WebSocket opening handshake, and the closing one once a close frame
  // went either way, must finish within this. An open stream has no time
  // limit of its own: it lasts as long as its client, who may listen in
  // silence for days; only a failed or stalled write ends it.
  std::chrono::milliseconds websocket_handshake_timeout = std::chrono::seconds(30);
};

// Builds the router of `routes`, binds `address` and serves until the server
// fails. A bind failure is logged and ends the task; the node runs on
// without API.
asio::awaitable<void> serve(ApiState state, asio::ip::tcp::endpoint address, std::vector<std::string> cors_origins,
                            std::vector<Route> routes, ServerLimits limits = {});

// Serves connections from an already bound acceptor with `router`, one task
// per connection, until accepting fails.
asio::awaitable<void> serve_on(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                               ServerLimits limits = {});

// "127.0.0.1:8080", "[::1]:8080".
std::string format_endpoint(const asio::ip::tcp::endpoint& ep);

}  // namespace api
