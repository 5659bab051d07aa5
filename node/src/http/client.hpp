// Client: the node's one outbound HTTP(S) client (HTTP/1.1 on Boost.Beast,
// TLS on OpenSSL), shared by every task that talks to an outside service.
//
// One `send` is one exchange: name lookup, the address policy, connect, TLS
// handshake (server certificate checked against the trust store and the
// URL's host name or IP address), request, response, and the redirects the
// request asks to follow, all within the request's one deadline. The
// response body is read whole, up to the request's cap.
//
//   http::Client client(ex);
//   http::Request req{.method = http::Method::post, .url = base + "/ingest/envelope",
//                     .headers = {{"Authorization", "Bearer " + secret}},
//                     .body = record.dump(), .content_type = std::string(http::kJson),
//                     .timeout = 10s, .policy = http::address_policy(http::AddressRules::aggregator)};
//   auto r = co_await client.send(std::move(req));
//
// Name the request before the co_await, as above: g++ 12 destroys a braced
// temporary that stands inside a co_await expression twice.
//
// The client keeps no connections between exchanges; it is safe to share
// between tasks and threads (it holds only the resolver and trust store).
// Errors carry an `ErrorKind` (see `error_kind`), never to be recognised by
// their text.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "http/address_policy.hpp"
#include "http/resolver.hpp"
#include "http/trust_store.hpp"
#include "http/url.hpp"

namespace http {

enum class Method { get, post, put, del };

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kJson = "application/json";
inline constexpr size_t kDefaultMaxBody = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

struct Request {
  Method method = Method::get;
  std::string url{};
  // Sent as given, after Host and User-Agent; a name or value holding CR, LF
  // or NUL is refused before anything is sent.
  Headers headers{};
  std::string body{};                       // sent with Content-Length (0 for an empty POST)
  std::optional<std::string> content_type{};  // none: no Content-Type header
  // The whole exchange: lookup, connect, TLS, request, response, redirects.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  size_t max_body = kDefaultMaxBody;  // a longer response body fails the exchange
  // 301, 302, 303, 307 and 308 are followed up to this many times in a row;
  // 0: a redirect is returned as the response. A 303, and a 301 or 302 to a
  // POST, continue as a GET without a body; "Authorization" is dropped when
  // a redirect leaves the origin.
  int max_redirects = 0;
  // Checked on the resolved addresses of every hop; empty: any address.
  AddressPolicy policy{};
  // False: a status outside 200..299 is returned without reading its body.
  bool read_error_body = true;
  // True: no body is read, whatever the status (an answer nobody looks at).
  bool discard_body = false;
};

struct Response {
  unsigned status = 0;
  std::string reason;  // the server's reason phrase
  Headers headers;
  std::string body;
  std::string url;  // where the final response came from, after redirects

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status <= 299; }
  // "503 Service Unavailable": the code and its standard reason phrase (the
  // server's own phrase for a code that has none).
  std::string status_text() const;
};

enum class ErrorKind {
  invalid_request = 1, // a URL or header the client will not send
  refused_address,     // the address policy refused a hop
  resolve,             // the host name did not resolve
  connect,             // no address accepted a connection
  tls,                 // handshake or certificate failure
  send,                // the request could not be written
  receive,             // no complete response arrived
  body_too_large,      // the response body exceeds the request's cap
  too_many_redirects,  // more redirects than the request allows
  timeout,             // the deadline passed first
};
std::string_view kind_name(ErrorKind kind);
std::error_code make_error_code(ErrorKind kind);
// The kind of an error this client returned, or nothing for other errors.
std::optional<ErrorKind> error_kind(const base::Error& e);

struct ClientOptions {
  std::shared_ptr<TrustStore> trust = TrustStore::system();
  std::shared_ptr<Resolver> resolver = system_resolver();
  std::string user_agent = "pellum-node";
};

class Client {
 public:
  explicit Client(boost::asio::any_io_executor ex, ClientOptions options = {});

  boost::asio::awaitable<base::Result<Response>> send(Request request) const;

 private:
  boost::asio::any_io_executor ex_;
  ClientOptions options_;
};

}  // namespace http

template <>
struct std::is_error_code_enum<http::ErrorKind> : std::true_type {};
