// The request and response the API's handlers see, free of any HTTP library.
//
// The server parses a request into `Request` (method, path, raw query, headers,
// body, path parameters) and writes back a `Response`. A response that sets
// `upgrade` turns the connection into a WebSocket: the server answers 101 and
// runs the function with the connection.
//
//   co_return api::json_error(401, "unauthorized");
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  unsigned version = 11;  // HTTP/1.1
  std::string path;    // without the query
  std::string query;   // the raw text after "?", empty when none
  std::vector<Header> headers;
  std::string body;
  std::vector<std::pair<std::string, std::string>> path_params;  // filled by the router
  // The client's IP address as the server saw it; empty when unknown.
  std::string remote_address;
  // Set by the router when the request carries an Origin header that is not
  // one of the allowed origins.
  bool foreign_origin = false;

  // The first value of a header (names compare case-insensitively).
  const std::string* header(std::string_view name) const;
  const std::string* path_param(std::string_view name) const;
};

// One side of an open WebSocket, as a stream task sees it.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Sends one text frame; false when the connection is gone.
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
};

using UpgradeTask = std::function<boost::asio::awaitable<void>(WsConnection&)>;

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // besides Content-Type and Content-Length
  std::string content_type;     // empty: no Content-Type header
  std::string body;
  UpgradeTask upgrade;  // set: switch protocols and run this
};

// {"error": message} with the given status.
Response json_error(unsigned status, std::string_view message);
// A JSON document with the given status.
Response json_response(unsigned status, std::string body);
// A plain-text answer, as the server's own rejections are.
Response text_response(unsigned status, std::string body);
// A status with an empty body.
Response bare_response(unsigned status);

// The server's refusal of a request that is not a valid WebSocket upgrade
// (GET, HTTP/1.1, Connection: upgrade, Upgrade: websocket, version 13, a key
// of 16 bytes), or nothing when it is one.
std::optional<Response> check_websocket_upgrade(const Request& req);

// The refusal of an upgrade from a web page of an origin that is not allowed:
// browsers apply no CORS to WebSockets, so without it any page could read the
// streams of a node that has no secret. Requests without Origin pass.
std::optional<Response> refuse_foreign_origin(const Request& req);

// 400 "Invalid URL: <message>", as plain text, for a path parameter that
// does not parse.
Response path_rejection(std::string_view message);

// True when the comma-separated header value holds `token` (case-insensitive).
bool header_has_token(const std::string* value, std::string_view token);

// Case-insensitive ASCII comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b);

}  // namespace api
