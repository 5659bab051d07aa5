/*
 * Looks up headers and path parameters in a parsed request, judges whether it may become a
 * WebSocket, and builds the small responses. The two checks hand back a refusal to send, or
 * nothing when the request may go on. Header names and tokens compare without regard to case,
 * while path parameter names must match exactly.
 */
#include "api/http.hpp"

#include "base/base64.hpp"
#include "base/text.hpp"
#include "api/json_writer.hpp"

namespace api {

bool header_name_equals(std::string_view a, std::string_view b) { return base::ascii_iequals(a, b); }

// The pointer leads into this request's own headers, so it is good only while they stay unchanged;
// null means the header is absent, which differs from an empty value.
const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (header_name_equals(h.name, name)) return &h.value;
  }
  return nullptr;
}

const std::string* Request::path_param(std::string_view name) const {
  for (const auto& [k, v] : path_params) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Cuts at commas and trims spaces and tabs: "keep-alive, Upgrade" is tried as "keep-alive", then
// "Upgrade", which matches "upgrade". A null value, from a header that is absent, holds no token.
bool header_has_token(const std::string* value, std::string_view token) {
  if (!value) return false;
  std::string_view rest(*value);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (header_name_equals(part, token)) return true;
  }
  return false;
}

// The first check that fails picks the answer, so a POST without any WebSocket header gets 405 and
// not 400.
std::optional<Response> check_websocket_upgrade(const Request& req) {
  if (req.method != "GET") return text_response(405, "WebSocket upgrade requires the GET method");
  if (req.version < 11) return text_response(400, "WebSocket upgrade requires HTTP/1.1");
  if (!header_has_token(req.header("connection"), "upgrade"))
    return text_response(400, "Connection header does not include 'upgrade'");
  if (!header_has_token(req.header("upgrade"), "websocket"))
    return text_response(400, "Upgrade header does not include 'websocket'");
  const std::string* version = req.header("sec-websocket-version");
  if (!version || *version != "13") return text_response(400, "Sec-WebSocket-Version header is not '13'");
  const std::string* key = req.header("sec-websocket-key");
  if (!key) return text_response(400, "Sec-WebSocket-Key header missing");
  auto raw = base::base64::decode(*key);
  // Only the key's form is judged here; the decoded bytes are dropped.
  if (!raw || raw->size() != 16) return text_response(400, "Sec-WebSocket-Key header is not 16 bytes in base64");
  return std::nullopt;
}

std::optional<Response> refuse_foreign_origin(const Request& req) {
  if (req.foreign_origin) return bare_response(401);
  return std::nullopt;
}

Response path_rejection(std::string_view message) { return text_response(400, "Invalid URL: " + std::string(message)); }

Response json_error(unsigned status, std::string_view message) {
  JsonWriter w;
  w.begin_object();
  w.field("error", message);
  w.end_object();
  return json_response(status, std::move(w).take());
}

Response json_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

Response text_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Response bare_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace api
