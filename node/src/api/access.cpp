/*
 * Decides from a request's headers and the configured secrets whether it may go on. The tier
 * checks take the token through bearer_token and compare it with constant_time_equals, the read
 * tier trying the master secret and then the read keys. Which rule applies depends on what is
 * configured, read from the state on each call; nothing is remembered between requests.
 * refuse_foreign_host works apart from the tokens and judges the Host header only while there is
 * no master secret.
 */
#include "api/access.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "base/text.hpp"

namespace api {

std::optional<std::string> bearer_token(const Request& req) {
  const std::string* value = req.header("authorization");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is case-sensitive: "bearer x" yields no token, "Bearer " yields an empty one, and a
  // second space after the scheme becomes part of the token.
  if (value->size() < kScheme.size() || value->compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  return value->substr(kScheme.size());
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Every position up to the longer length is compared, the shorter side
  // read as zeros, and the differences are ORed together with the length
  // mismatch, so neither a shared prefix nor the position of the first
  // difference shows in the time taken. The volatile accumulator keeps the
  // compiler from stopping at the first difference. No allocation: this runs
  // on every authenticated request.
  const std::size_t n = std::max(a.size(), b.size());
  // The length mismatch has to seed the result: with the shorter side read as zeros, "ab" and "ab"
  // followed by a NUL byte would otherwise compare equal.
  volatile unsigned char diff = a.size() != b.size() ? 1 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

namespace {

bool matches_read_tier(const ApiInner& s, const std::string& token) {
  if (s.config->api_secret && constant_time_equals(token, *s.config->api_secret)) return true;
  for (const auto& key : s.config->api_read_keys) {
    if (constant_time_equals(token, key)) return true;
  }
  return false;
}

}  // namespace

std::optional<Response> require_api_secret_or_unauthorized(const ApiState& state, const Request& req) {
  const ApiInner& s = state.inner();
  if (s.config->api_secret) {
    std::string token = bearer_token(req).value_or("");
    if (constant_time_equals(token, *s.config->api_secret)) return std::nullopt;
    return json_error(401, "unauthorized");
  }
  // With read keys but no master secret, no token can pass this tier, so a caller holding a valid
  // read key still gets the 401 below.
  if (s.config->api_read_keys.empty()) return std::nullopt;
  return json_error(401, "unauthorized: mutating endpoints require api_secret");
}

std::optional<Response> require_read_or_master_access(const ApiState& state, const Request& req) {
  const ApiInner& s = state.inner();
  if (!s.config->api_secret && s.config->api_read_keys.empty()) return std::nullopt;
  if (matches_read_tier(s, bearer_token(req).value_or(""))) return std::nullopt;
  return json_error(401, "unauthorized");
}

std::optional<Response> require_read_or_master_ws(const ApiState& state, const Request& req, const QueryMap& query) {
  const ApiInner& s = state.inner();
  if (!s.config->api_secret && s.config->api_read_keys.empty()) return std::nullopt;
  std::string token;
  // A token in the header wins even if it is wrong; the query is consulted only when bearer_token
  // returns nothing.
  if (auto t = bearer_token(req)) {
    token = std::move(*t);
  } else if (auto it = query.find("token"); it != query.end()) {
    token = it->second;
  }
  if (matches_read_tier(s, token)) return std::nullopt;
  return bare_response(401);
}

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (name.starts_with('[')) {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:8080" splits into the name "::1" and the port ":8080"; "[::1]8080" is refused because
    // the rest lacks its colon.
    port = name.substr(close + 1);
    name = name.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return false;
  } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so an unbracketed "::1" leaves an empty name and the port
    // text "::1", which fails the number check.
    port = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Refuses "localhost:" for its empty port, "localhost:80x" because parsing stops early, and
    // "localhost:65536" for its range.
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) return false;
  }
  constexpr std::string_view kLocalhost = "localhost";
  if (base::ascii_iequals(name, kLocalhost)) return true;
  boost::system::error_code ec;
  // Brackets hold IPv6 and nothing else; a bare name must be dotted-quad
  // IPv4 (inet_pton's form: no octal, hex or short forms).
  if (host.starts_with('[')) {
    auto v6 = boost::asio::ip::make_address_v6(std::string(name), ec);
    return !ec && v6.is_loopback();
  }
  auto v4 = boost::asio::ip::make_address_v4(std::string(name), ec);
  return !ec && v4.is_loopback();
}

std::optional<Response> refuse_foreign_host(const ApiState& state, const Request& req) {
  if (state->config->api_secret) return std::nullopt;
  const std::string* host = nullptr;
  // Walks all headers instead of stopping at the first match, so that a second Host is noticed;
  // two are refused even if both name loopback.
  for (const auto& h : req.headers) {
    if (!header_name_equals(h.name, "host")) continue;
    if (host) return json_error(403, "invalid Host header");
    host = &h.value;
  }
  if (host && is_loopback_host(*host)) return std::nullopt;
  return json_error(403, "invalid Host header");
}

std::optional<std::string> resolve_hosted_token(const Request& req) { return bearer_token(req); }

}  // namespace api
