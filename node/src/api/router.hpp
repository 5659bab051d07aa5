// The router of the local API: one table of routes, the CORS layer around it.
//
// Every route is one row of the list a router is built with: method, path
// pattern ("/batch/{agent_id}/{epoch}"), access tier, handler, and what is
// read of the request before access is judged. The framework holds no route
// of its own; the API's table is `route_table()` (routes/routes.hpp). The
// router enforces the tier: a handler runs only once its request has passed
// the check, so no handler can forget it. The framework reads path, query and body before any access
// check (a malformed request gets the framework's rejection, also without a
// token); a route whose handler reads any of them declares that reading as
// its `read_first`, which the router runs before the tier's check.
//
//   auto router = api::build_router(state, origins, api::route_table());
//   api::Response r = co_await router->handle(std::move(request));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "api/json_record.hpp"
#include "api/state.hpp"

namespace api {

enum class Tier {
  master,     // the master secret (require_api_secret_or_unauthorized)
  node_send,  // master, every refusal answered 401 {"error":"unauthorized"}: the sends as the node
  read,       // the master secret or a read key (require_read_or_master_access)
  ws_read,    // read, the token also from the query's "token"; a bare 401 (require_read_or_master_ws)
  hosted,     // a hosted session's token, which the handler looks up: its refusals
              // interleave with the body's own checks
  open,       // anyone
};

using Handler = asio::awaitable<Response> (*)(ApiState state, Request request);

// What a route reads of a request before its tier is judged: nothing when
// the request can be read, else the framework's rejection (or, for a route
// whose rule comes before access, that answer).
using ReadFirst = std::optional<Response> (*)(const ApiState& state, const Request& request);

struct Route {
  std::string_view method;
  std::string_view path;
  Tier tier;
  Handler handler;
  ReadFirst read_first = nullptr;  // none: the tier is judged first
};

// The tier's access check: nothing when `request` may pass, else the answer.
// Hosted and open routes pass here; the hosted handlers judge the session.
std::optional<Response> check_tier(Tier tier, const ApiState& state, const Request& request);

// One matched route as the router runs it: its reading, its tier's check,
// then its handler.
asio::awaitable<Response> run_route(const Route& route, ApiState state, Request request);

// The reading of a route whose JSON body is the record `R`: the content
// type, the syntax, the record's fields.
template <const auto& R>
std::optional<Response> read_json_record(const ApiState&, const Request& request) {
  auto body = json_body(request, R);
  if (!body) return std::move(body.error());
  return std::nullopt;
}

// The reading of a route that takes any JSON value as its body.
std::optional<Response> read_json_value(const ApiState& state, const Request& request);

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

// The router of `routes`.
std::shared_ptr<const Router> build_router(ApiState state, const std::vector<std::string>& cors_origins,
                                           std::vector<Route> routes);

// Matches `path` against a pattern; fills `params` with the decoded values of
// the "{name}" segments. Segments compare exactly (no trailing-slash folding).
bool match_path(std::string_view pattern, std::string_view path,
                std::vector<std::pair<std::string, std::string>>& params);

}  // namespace api
