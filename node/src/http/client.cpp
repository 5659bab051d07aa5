/*
 * Performs outbound HTTP/1.1 requests: looks up the host, lets the request's policy judge the
 * addresses, connects to those same addresses, and reads the response under size and time limits.
 * `Client::send` runs `Exchange::follow` on a fresh strand; `follow` loops over redirects and
 * calls `run` once per hop, and `run` hands the connected stream, plain or TLS, to `round_trip`. A
 * single deadline, fixed in `send`, bounds all hops together. Each hop repeats the lookup and the
 * policy check and uses a new connection. Failures carry an ErrorKind, which `error_kind` reads
 * back.
 */
#include "http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/text.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A longer header makes Beast's header read fail, which is reported as a receive error.
constexpr uint32_t kMaxHeaderBytes = 64 * 1024;

// The array's size is part of its type and has to grow with a new kind; a kind left out is named
// just "http" by `kind_name`.
constexpr std::array<std::pair<ErrorKind, std::string_view>, 10> kKindNames{{
    {ErrorKind::invalid_request, "http.invalid_request"},
    {ErrorKind::refused_address, "http.refused_address"},
    {ErrorKind::resolve, "http.resolve"},
    {ErrorKind::connect, "http.connect"},
    {ErrorKind::tls, "http.tls"},
    {ErrorKind::send, "http.send"},
    {ErrorKind::receive, "http.receive"},
    {ErrorKind::body_too_large, "http.body_too_large"},
    {ErrorKind::too_many_redirects, "http.too_many_redirects"},
    {ErrorKind::timeout, "http.timeout"},
}};

// Inside this file the unqualified `fail` puts a kind on a new error, while `base::fail` hands on
// an error that exists already.
std::unexpected<base::Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(base::Error(std::move(message)).with_kind(kind));
}
// An error of this client over the lower-level one that caused it, which
// keeps its own kind; the one-line form reads "context: cause".
std::unexpected<base::Error> fail(ErrorKind kind, std::string message, base::Error cause) {
  return std::unexpected(base::Error(std::move(message), std::move(cause)).with_kind(kind));
}

// RFC 9110 token characters, for header names.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A line break in a value would end the header early and turn the rest into further headers:
// "a\r\nX: b" would add a header X.
base::Status check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) return fail(ErrorKind::invalid_request, fmt::format("invalid header name '{}'", name));
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // stop in front of it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(ErrorKind::invalid_request, fmt::format("invalid value of header '{}'", name));
    }
  }
  return {};
}

bhttp::verb verb_of(Method m) {
  switch (m) {
    case Method::get: return bhttp::verb::get;
    case Method::post: return bhttp::verb::post;
    case Method::put: return bhttp::verb::put;
    case Method::del: return bhttp::verb::delete_;
  }
  return bhttp::verb::get;
}

// Other 3xx answers, such as 304, go back to the caller as they are.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Uses the effective port, so an https URL without a port matches one that spells out 443.
bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

// One hop: everything a request carries once its URL is fixed.
struct Hop {
  Url url;
  Method method;
  // The pointers borrow from the Request held in `send`, or from the static empties in `follow`; a
  // Hop owns only its URL.
  const Headers* headers;
  bool drop_authorization;
  const std::string* body;
  const std::optional<std::string>* content_type;
};

// The lookup, bounded by the deadline even when the resolver itself cannot
// be interrupted (getaddrinfo cannot): the lookup runs on, and its answer is
// dropped when it comes too late.
asio::awaitable<base::Result<Addresses>> resolve_by(std::shared_ptr<Resolver> resolver, std::string host,
                                                    uint16_t port, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Shared by this coroutine and the completion handler, because a late lookup finishes after the
  // coroutine has returned and still writes its result here.
  struct Pending {
    explicit Pending(const asio::any_io_executor& e) : timer(e) {}
    asio::steady_timer timer;
    std::optional<base::Result<Addresses>> result;
  };
  auto pending = std::make_shared<Pending>(ex);
  // The timer doubles as a wake-up signal: it either expires at the deadline or is cancelled by
  // the finished lookup.
  pending->timer.expires_at(deadline);
  asio::co_spawn(ex, resolver->resolve(std::move(host), port),
                 [pending](std::exception_ptr e, base::Result<Addresses> r) {
                   // An exception from the resolver becomes an ordinary error, so the waiter sees
                   // a result in either case.
                   pending->result = e ? base::Result<Addresses>(base::fail("name lookup failed")) : std::move(r);
                   pending->timer.cancel();
                 });
  co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The result decides, not the timer's error code: an answer that is already there is used even
  // if the timer expired at the same moment.
  if (!pending->result) co_return fail(ErrorKind::timeout, "no answer in time (name lookup)");
  co_return std::move(*pending->result);
}

// Points into the frame of `send`, which waits for the exchange to end. The methods are const;
// what changes from hop to hop lives in the Hop.
struct Exchange {
  const ClientOptions* options;
  const Request* request;
  Clock::time_point deadline;

  bool late() const { return Clock::now() >= deadline; }
  // Once the deadline has passed, the stream's own error is only a consequence of it, so any
  // failure is reported as a timeout with the request's full limit.
  std::unexpected<base::Error> failure(ErrorKind kind, std::string message) const {
    if (late()) return fail(ErrorKind::timeout, fmt::format("no answer within {} ms", request->timeout.count()));
    return fail(kind, std::move(message));
  }

  // Bypasses `failure`, so an oversized body keeps its own kind even when the deadline has passed
  // as well.
  std::unexpected<base::Error> too_large(const Hop& hop) const {
    return fail(ErrorKind::body_too_large,
                fmt::format("response body from {} exceeds {} bytes", hop.url.authority(), request->max_body));
  }

  bhttp::request<bhttp::string_body> build(const Hop& hop) const {
    bhttp::request<bhttp::string_body> req{verb_of(hop.method), hop.url.target(), 11};
    req.set(bhttp::field::host, hop.url.authority());
    req.set(bhttp::field::user_agent, options->user_agent);
    for (const auto& [name, value] : *hop.headers) {
      if (hop.drop_authorization && base::ascii_iequals(name, "authorization")) continue;
      // `insert` keeps repeated headers, where `set` would leave only the last of each name.
      req.insert(name, value);
    }
    // Replaces a Content-Type given among the headers, so it must come after the loop.
    if (*hop.content_type) req.set(bhttp::field::content_type, **hop.content_type);
    // Copied, not moved: a 307 or 308 redirect sends the same body again.
    req.body() = *hop.body;
    req.keep_alive(false);
    // Works out the length from the body, so it has to come after the assignment.
    req.prepare_payload();
    return req;
  }

  // One body serves both stream types. `lowest` is the TCP stream at the bottom, where Beast keeps
  // the time limit; for plain http it is the same object as `stream`.
  template <class Stream>
  asio::awaitable<base::Result<Response>> round_trip(Stream& stream, beast::tcp_stream& lowest,
                                                     const Hop& hop) const {
    auto req = build(hop);
    lowest.expires_at(deadline);
    auto [ew, nw] = co_await bhttp::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    if (ew) co_return failure(ErrorKind::send, fmt::format("send to {}: {}", hop.url.authority(), ew.message()));

    // Both reads must use this buffer: the header read may already have pulled in the first bytes
    // of the body.
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    // The cap applies only to a body that is read: a declared length is
    // judged here, a chunked or unbounded one as it arrives.
    parser.body_limit(boost::none);
    // The header is read on its own so that the status can decide whether the body is wanted at
    // all.
    auto [eh, nh] = co_await bhttp::async_read_header(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (eh) co_return failure(ErrorKind::receive, fmt::format("read from {}: {}", hop.url.authority(), eh.message()));
    unsigned status = parser.get().result_int();
    // With `read_error_body` off, a 404 comes back with its status and headers but an empty body.
    // `discard_body` does the same for every status.
    bool skip_body = request->discard_body || (!request->read_error_body && (status < 200 || status > 299));
    if (!skip_body && !parser.is_done()) {
      // With a `max_body` of 1000, a declared length of 1001 is refused before the body is read,
      // while 1000 passes.
      if (auto declared = parser.content_length(); declared && *declared > request->max_body) co_return too_large(hop);
      // The limit has to be in place before any body byte is parsed, which holds here since only
      // the header has been read.
      parser.body_limit(request->max_body);
      auto [eb, nb] = co_await bhttp::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (eb == bhttp::error::body_limit) co_return too_large(hop);
      if (eb) {
        co_return failure(ErrorKind::receive, fmt::format("read from {}: {}", hop.url.authority(), eb.message()));
      }
    }
    auto msg = parser.release();
    Response res;
    res.status = msg.result_int();
    res.reason = std::string(msg.reason());
    // Repeated fields are kept in the order received, each as its own entry.
    for (const auto& f : msg) res.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (!skip_body) res.body = std::move(msg.body());
    co_return res;
  }

  asio::awaitable<base::Result<Response>> run(const Hop& hop) const {
    const Url& url = hop.url;
    if (url.scheme != "http" && url.scheme != "https") {
      co_return fail(ErrorKind::invalid_request, fmt::format("unsupported URL {}", url.for_log()));
    }
    // The addresses the policy sees are the ones connected to: nothing is
    // looked up again after the check.
    Addresses addresses;
    // An address literal needs no lookup, but it still goes through the policy below like a
    // looked-up address.
    if (url.host_kind == Url::HostKind::ipv4 || url.host_kind == Url::HostKind::ipv6) {
      boost::system::error_code ec;
      auto ip = asio::ip::make_address(url.bare_host(), ec);
      if (ec) co_return fail(ErrorKind::invalid_request, fmt::format("invalid address {}", url.host));
      addresses.push_back(ip);
    } else {
      auto found = co_await resolve_by(options->resolver, url.host, url.port_or_default(), deadline);
      if (!found) {
        // Passed on unchanged, so the caller sees a timeout and not a failed lookup.
        if (error_kind(found.error()) == ErrorKind::timeout) co_return base::fail(std::move(found.error()));
        co_return fail(ErrorKind::resolve, fmt::format("resolve {}", url.host),
                       std::move(found.error()));
      }
      addresses = std::move(*found);
      if (addresses.empty()) co_return fail(ErrorKind::resolve, fmt::format("{} resolved to no addresses", url.host));
    }
    // Runs before any socket is opened. A request without a policy may connect to any address.
    if (request->policy) {
      if (auto ok = request->policy(url, addresses); !ok) {
        co_return fail(ErrorKind::refused_address, fmt::format("refused {}", url.for_log()),
                       std::move(ok.error()));
      }
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : addresses) endpoints.emplace_back(a, url.port_or_default());

    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream tcp(ex);
    tcp.expires_at(deadline);
    // Tries the endpoints in order until one accepts; the deadline covers all the tries together.
    auto [ec, ep] = co_await tcp.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return failure(ErrorKind::connect, fmt::format("connect to {}: {}", url.authority(), ec.message()));
    if (url.scheme == "http") {
      auto plain = co_await round_trip(tcp, tcp, hop);
      co_return plain;
    }

    auto ctx = options->trust->context();
    if (!ctx) co_return base::fail(std::move(ctx.error()).with_kind(ErrorKind::tls));
    // The connection moves into `tls`, so `tcp` must not be used from here on.
    beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), **ctx);
    SSL* ssl = tls.native_handle();
    std::string host = url.bare_host();
    // Both branches tell OpenSSL which identity the certificate must carry, a DNS name or an IP
    // address, and must come before the handshake. Without them, a context that verifies peers
    // would check the chain but not whom it was issued to.
    if (url.host_kind == Url::HostKind::domain) {
      // SNI carries names only, never address literals.
      if (!SSL_set_tlsext_host_name(ssl, host.c_str()) || !SSL_set1_host(ssl, host.c_str())) {
        co_return fail(ErrorKind::tls, "TLS: cannot set the server name");
      }
    } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())) {
      co_return fail(ErrorKind::tls, "TLS: cannot set the server address");
    }
    beast::get_lowest_layer(tls).expires_at(deadline);
    auto [eh] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (eh) co_return failure(ErrorKind::tls, fmt::format("TLS handshake with {}: {}", host, eh.message()));
    auto secured = co_await round_trip(tls, beast::get_lowest_layer(tls), hop);
    co_return secured;
  }

  asio::awaitable<base::Result<Response>> follow() const {
    // Checked once, since every hop sends headers from this same list.
    if (auto ok = check_headers(request->headers); !ok) co_return base::fail(std::move(ok.error()));
    auto first = Url::parse(request->url);
    if (!first) {
      co_return fail(ErrorKind::invalid_request, fmt::format("invalid URL {}", loggable_url(request->url)),
                     std::move(first.error()));
    }
    Hop hop{std::move(*first), request->method, &request->headers, false, &request->body, &request->content_type};
    // The hop keeps pointers, so the empty body and type that replace the caller's need storage
    // that outlives a single pass of the loop.
    static const std::string kNoBody;
    static const std::optional<std::string> kNoType;
    // `redirects` counts those already followed. With `max_redirects` at 2, at most three requests
    // go out, and a third redirect is an error.
    for (int redirects = 0;; ++redirects) {
      auto res = co_await run(hop);
      if (!res) co_return res;
      auto location = res->header("Location");
      // With redirects turned off, or without a Location header, the 3xx answer itself is the
      // result and not an error.
      if (request->max_redirects <= 0 || !is_redirect(res->status) || !location) {
        res->url = hop.url.serialize();
        co_return res;
      }
      if (redirects >= request->max_redirects) {
        co_return fail(ErrorKind::too_many_redirects,
                       fmt::format("more than {} redirects from {}", request->max_redirects, loggable_url(request->url)));
      }
      // Joined to the URL of the current hop, not of the first request, so a relative Location
      // follows the chain. It must happen while `res` exists, because `location` is a view into
      // its headers.
      auto next = hop.url.join(*location);
      if (!next) {
        co_return fail(ErrorKind::invalid_request,
                       fmt::format("invalid redirect from {}", hop.url.for_log()),
                       std::move(next.error()));
      }
      // Never set back to false: a chain that leaves the origin and returns to it still goes on
      // without the Authorization header.
      if (!same_origin(hop.url, *next)) hop.drop_authorization = true;
      // A 303 turns every method into a GET; a 301 or 302 does so only for a POST, so a PUT
      // answered with 302 is repeated as a PUT. A 307 or 308 keeps the method and body.
      if (res->status == 303 || ((res->status == 301 || res->status == 302) && hop.method == Method::post)) {
        hop.method = Method::get;
        hop.body = &kNoBody;
        hop.content_type = &kNoType;
      }
      hop.url = std::move(*next);
    }
  }
};

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "http";
}

std::error_code make_error_code(ErrorKind kind) {
  // Error categories are compared by address, so there must be a single object; `error_kind`
  // depends on it.
  static const base::KindCategory<ErrorKind> category("http", kind_name);
  return {static_cast<int>(kind), category};
}

std::optional<ErrorKind> error_kind(const base::Error& e) {
  std::error_code kind = e.root_kind();
  // The timeout value serves only to get at this client's category; an error whose root kind
  // belongs to another category gives nullopt.
  if (!kind || kind.category() != make_error_code(ErrorKind::timeout).category()) return std::nullopt;
  return static_cast<ErrorKind>(kind.value());
}

// Returns the first match, as a view into this Response that must not outlive it.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string Response::status_text() const {
  // The standard phrase wins over the server's, so a 404 always reads "404 Not Found". For an
  // unknown code such as 799 the server's phrase is used, and without one the text is just "799".
  auto known = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string_view phrase = known == "<unknown-status>" ? std::string_view(reason) : std::string_view(known);
  if (phrase.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, phrase);
}

Client::Client(asio::any_io_executor ex, ClientOptions options) : ex_(std::move(ex)), options_(std::move(options)) {}

// The request is taken by value and lives in this coroutine's frame until the exchange ends. The
// options are only pointed to, so the Client must outlive the call.
asio::awaitable<base::Result<Response>> Client::send(Request request) const {
  // Each exchange runs on a strand of its own: the deadline's timer, the
  // lookup's completion and the socket never race on a threaded runtime.
  Exchange x{&options_, &request, Clock::now() + request.timeout};
  auto r = co_await asio::co_spawn(asio::make_strand(ex_), x.follow(), asio::use_awaitable);
  co_return r;
}

}  // namespace http
