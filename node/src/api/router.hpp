// The router of the local API: one table of routes, the CORS layer around it.
//
// Every route is one row of `route_table()` (routes.cpp): method, path pattern
// ("/batch/{agent_id}/{epoch}"), access tier and handler. The handler runs its
// tier's check itself, after parsing what it reads, so a malformed request
// gets the framework's rejection before any access check.
//
//   auto router = api::build_router(state, origins);
//   api::Response r = co_await router->handle(std::move(request));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

enum class Tier { master, read, ws_read, hosted, open };

using Handler = asio::awaitable<Response> (*)(ApiState state, Request request);

struct Route {
  std::string_view method;
  std::string_view path;
  Tier tier;
  Handler handler;
};

// Every route of the API, in registration order.
const std::vector<Route>& route_table();

// Allowed origins from the configured list: the two local defaults when the
// list is empty; otherwise every entry that is a valid header value, in order
// (an entry with a control character is dropped, and when all are dropped no
// origin is allowed).
std::vector<std::string> allowed_cors_origins(const std::vector<std::string>& configured);

class Router {
 public:
  Router(ApiState state, std::vector<std::string> cors_origins, std::vector<Route> routes);

  // Answers a CORS preflight itself; otherwise finds the route (404 for an
  // unknown path, 405 for a known path with another method), runs its handler
  // and adds the CORS headers for an allowed origin.
  asio::awaitable<Response> handle(Request request) const;

  bool origin_allowed(std::string_view origin) const;
  const std::vector<std::string>& allowed_origins() const { return origins_; }
  const std::vector<Route>& routes() const { return routes_; }
  const ApiState& state() const { return state_; }

 private:
  Response preflight(const Request& req) const;

  ApiState state_;
  std::vector<std::string> origins_;
  std::vector<Route> routes_;
};

// The router with every route of `route_table()`.
std::shared_ptr<const Router> build_router(ApiState state, const std::vector<std::string>& cors_origins);
// The same with a route list of the caller's (tests, benchmarks).
std::shared_ptr<const Router> build_router(ApiState state, const std::vector<std::string>& cors_origins,
                                           std::vector<Route> routes);

// Matches `path` against a pattern; fills `params` with the decoded values of
// the "{name}" segments. Segments compare exactly (no trailing-slash folding).
bool match_path(std::string_view pattern, std::string_view path,
                std::vector<std::pair<std::string, std::string>>& params);

}  // namespace api
