#include "api/access.hpp"

#include <sodium.h>

#include <vector>

namespace api {

std::optional<std::string> bearer_token(const Request& req) {
  const std::string* value = req.header("authorization");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (value->size() < kScheme.size() || value->compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  return value->substr(kScheme.size());
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Both sides padded with zeros to the longer length and compared whole, so
  // neither a shared prefix nor the position of the first difference shows
  // in the time taken; the lengths are compared separately.
  std::size_t n = std::max(a.size(), b.size());
  if (n == 0) return true;
  std::vector<unsigned char> x(n, 0), y(n, 0);
  std::copy(a.begin(), a.end(), x.begin());
  std::copy(b.begin(), b.end(), y.begin());
  int diff = sodium_memcmp(x.data(), y.data(), n);
  volatile unsigned char length_differs = a.size() != b.size();
  return (diff == 0) & (length_differs == 0);
}

namespace {

bool matches_read_tier(const ApiInner& s, const std::string& token) {
  if (s.api_secret && constant_time_equals(token, *s.api_secret)) return true;
  for (const auto& key : s.api_read_keys) {
    if (constant_time_equals(token, key)) return true;
  }
  return false;
}

}  // namespace

std::optional<Response> require_api_secret_or_unauthorized(const ApiState& state, const Request& req) {
  const ApiInner& s = state.inner();
  if (s.api_secret) {
    std::string token = bearer_token(req).value_or("");
    if (constant_time_equals(token, *s.api_secret)) return std::nullopt;
    return json_error(401, "unauthorized");
  }
  if (s.api_read_keys.empty()) return std::nullopt;
  return json_error(401, "unauthorized: mutating endpoints require api_secret");
}

std::optional<Response> require_read_or_master_access(const ApiState& state, const Request& req) {
  const ApiInner& s = state.inner();
  if (!s.api_secret && s.api_read_keys.empty()) return std::nullopt;
  if (matches_read_tier(s, bearer_token(req).value_or(""))) return std::nullopt;
  return json_error(401, "unauthorized");
}

std::optional<Response> require_read_or_master_ws(const ApiState& state, const Request& req, const QueryMap& query) {
  const ApiInner& s = state.inner();
  if (!s.api_secret && s.api_read_keys.empty()) return std::nullopt;
  std::string token;
  if (auto t = bearer_token(req)) {
    token = std::move(*t);
  } else if (auto it = query.find("token"); it != query.end()) {
    token = it->second;
  }
  if (matches_read_tier(s, token)) return std::nullopt;
  return bare_response(401);
}

std::optional<std::string> resolve_hosted_token(const Request& req) { return bearer_token(req); }

}  // namespace api
