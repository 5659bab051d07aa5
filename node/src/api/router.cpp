/*
 * Takes a request from arrival to finished response: the host check, then CORS preflights, then a
 * search of the route table from the top, then the chosen route and its CORS headers. The route
 * itself runs in run_route, which applies the early reading, the tier check and the handler in
 * that order and stops at the first refusal. State, origins and routes are set at construction and
 * only read afterwards, since handling is const.
 */
#include "api/router.hpp"

#include <algorithm>

#include "api/access.hpp"
#include "api/query.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"

namespace api {
namespace {

constexpr std::string_view kAllowedMethods = "GET,POST,DELETE,PATCH";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

bool valid_header_value(std::string_view v) {
  // A line break inside a value would end the header early and start another, so control
  // characters are refused, tab excepted. The unsigned parameter matters: as a signed char, bytes
  // from 128 up would be negative and fail the test for < 32.
  return std::none_of(v.begin(), v.end(), [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; });
}

std::string_view next_segment(std::string_view& rest) {
  auto slash = rest.find('/');
  std::string_view seg = rest.substr(0, slash);
  // After the last segment the rest becomes a view with a null pointer; after a trailing slash it
  // is empty but still points into the text. match_path relies on that difference: "a" leaves
  // nothing, while "a/" leaves one more, empty segment.
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  return seg;
}

}  // namespace

bool match_path(std::string_view pattern, std::string_view path,
                std::vector<std::pair<std::string, std::string>>& params) {
  params.clear();
  if (pattern.empty() || path.empty() || pattern[0] != '/' || path[0] != '/') return false;
  pattern.remove_prefix(1);
  path.remove_prefix(1);
  for (;;) {
    // Tests the pointer, not the length. For pattern "/peers" and path "/peers/", the first round
    // matches, then the pattern is done but the path is not, so the result is false.
    bool pattern_done = pattern.data() == nullptr, path_done = path.data() == nullptr;
    if (pattern_done || path_done) return pattern_done && path_done;
    std::string_view ps = next_segment(pattern);
    std::string_view s = next_segment(path);
    if (ps.size() >= 2 && ps.front() == '{' && ps.back() == '}') {
      if (s.empty()) return false;
      // Decoding happens after the split, so an encoded slash (%2F) stays inside its value and
      // adds no segment. On a later mismatch params keeps what was gathered so far; use it only
      // when the result is true.
      params.emplace_back(std::string(ps.substr(1, ps.size() - 2)), base::percent_decode(s));
    } else if (ps != s) {
      return false;
    }
  }
}

std::vector<std::string> allowed_cors_origins(const std::vector<std::string>& configured) {
  if (configured.empty()) return {"http://127.0.0.1", "http://localhost"};
  std::vector<std::string> out;
  for (const auto& o : configured) {
    if (valid_header_value(o)) out.push_back(o);
  }
  return out;
}

Router::Router(ApiState state, std::vector<std::string> cors_origins, std::vector<Route> routes)
    : state_(std::move(state)), origins_(allowed_cors_origins(cors_origins)), routes_(std::move(routes)) {}

bool Router::origin_allowed(std::string_view origin) const {
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

Response Router::preflight(const Request& req) const {
  Response r = bare_response(200);
  const std::string* origin = req.header("origin");
  // An origin that is not allowed still gets a 200, but without the allow headers, and the browser
  // then blocks the real request itself.
  if (origin && origin_allowed(*origin)) {
    r.headers.push_back({"Access-Control-Allow-Origin", *origin});
    r.headers.push_back({"Access-Control-Allow-Methods", std::string(kAllowedMethods)});
    // Any request header is allowed. The list is echoed rather than answered
    // with "*": browsers never let "*" cover Authorization, and the bearer
    // key is what a page sends.
    const std::string* asked = req.header("access-control-request-headers");
    if (asked && !asked->empty() && valid_header_value(*asked))
      r.headers.push_back({"Access-Control-Allow-Headers", *asked});
  }
  r.headers.push_back({"Vary", std::string(kVary)});
  return r;
}

asio::awaitable<Response> Router::handle(Request req) const {
  // Before anything else, preflights and WebSocket upgrades included: a page
  // that rebound its name to this address must learn nothing of the API.
  if (auto refused = refuse_foreign_host(state_, req)) co_return std::move(*refused);
  const std::string* origin = req.header("origin");
  bool allowed = origin && origin_allowed(*origin);
  // A request without an Origin header does not count as foreign. Set before the request is moved
  // into the route, so that the handler can see it.
  req.foreign_origin = origin && !allowed;
  if (req.method == "OPTIONS" && origin && req.header("access-control-request-method")) co_return preflight(req);

  const Route* found = nullptr;
  std::string allow;
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& route : routes_) {
    if (!match_path(route.path, req.path, params)) continue;
    if (route.method == req.method) {
      found = &route;
      break;
    }
    // The search goes on past a row with the wrong method to gather what the path does accept:
    // rows for GET and POST answer a DELETE with "GET,POST".
    if (!allow.empty()) allow += ",";
    allow += route.method;
  }
  Response resp;
  if (found) {
    match_path(found->path, req.path, params);
    req.path_params = std::move(params);
    // origin points into req, which the next line moves away, so the value is copied first. The
    // 405 and 404 branches leave req in place and can use the pointer.
    std::string origin_copy = allowed ? *origin : std::string();
    resp = co_await run_route(*found, state_, std::move(req));
    if (allowed) resp.headers.push_back({"Access-Control-Allow-Origin", std::move(origin_copy)});
  } else if (!allow.empty()) {
    resp = bare_response(405);
    resp.headers.push_back({"Allow", allow});
    if (allowed) resp.headers.push_back({"Access-Control-Allow-Origin", *origin});
  } else {
    resp = bare_response(404);
    if (allowed) resp.headers.push_back({"Access-Control-Allow-Origin", *origin});
  }
  resp.headers.push_back({"Vary", std::string(kVary)});
  co_return resp;
}

std::optional<Response> check_tier(Tier tier, const ApiState& state, const Request& request) {
  switch (tier) {
    case Tier::master:
      return require_api_secret_or_unauthorized(state, request);
    case Tier::node_send:
      // The sends as the node answer every refusal alike, also the one
      // that names the missing secret.
      if (require_api_secret_or_unauthorized(state, request)) return json_error(401, "unauthorized");
      return std::nullopt;
    case Tier::read:
      return require_read_or_master_access(state, request);
    case Tier::ws_read:
      return require_read_or_master_ws(state, request, parse_query(request.query));
    case Tier::hosted:
    case Tier::open:
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators. It refuses, so such a route never gets to its
  // handler.
  return json_error(500, "route without a known access tier");
}

asio::awaitable<Response> run_route(const Route& route, ApiState state, Request request) {
  if (route.read_first) {
    if (auto refused = route.read_first(state, request)) co_return std::move(*refused);
  }
  if (auto refused = check_tier(route.tier, state, request)) co_return std::move(*refused);
  // route is held by reference across this wait, so the table it belongs to must outlive the
  // request; state and request are owned by the coroutine.
  co_return co_await route.handler(std::move(state), std::move(request));
}

std::optional<Response> read_json_value(const ApiState&, const Request& request) {
  // The parsed value is dropped, as only the rejection matters here. A handler receives just the
  // request and has to parse the body again.
  auto body = json_value_body(request);
  if (!body) return std::move(body.error());
  return std::nullopt;
}

std::shared_ptr<const Router> build_router(ApiState state, const std::vector<std::string>& cors_origins,
                                           std::vector<Route> routes) {
  return std::make_shared<const Router>(std::move(state), cors_origins, std::move(routes));
}

}  // namespace api
