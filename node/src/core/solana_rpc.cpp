/*
 * Sends JSON-RPC requests as HTTP/1.1 POSTs to one endpoint fixed at construction, and unwraps the
 * answers. `get_slot` builds a body and hands it to `call`; `call` passes it to `Impl::post`,
 * which does the network work, then strips the JSON-RPC envelope and returns the result as text
 * for `get_slot` to parse again. The URL is parsed once in the constructor, but a bad one is
 * reported only when a request is made. Every request opens its own connection. Overlapping calls
 * share just the id counter and the TLS context, which are guarded by an atomic and a once flag.
 */
#include "core/solana_rpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>

namespace node {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// `host` holds an IPv6 address without its brackets, the form the resolver takes, and `target`
// holds the path together with any query.
struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

base::Result<Url> parse_url(const std::string& text) {
  Url u;
  std::string rest;
  if (text.rfind("https://", 0) == 0) {
    u.tls = true;
    rest = text.substr(8);
  } else if (text.rfind("http://", 0) == 0) {
    rest = text.substr(7);
  } else {
    return base::fail(fmt::format("unsupported RPC URL {}", text));
  }
  // Without a slash `find` gives npos, so the whole rest is the authority and the target becomes
  // "/".
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  // User information is dropped, not sent. This has to come before the port search: in
  // "user:pw@host" the last colon belongs to the password, and "user" would be taken for the host.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // An IPv6 literal has colons of its own, so only a colon right after the closing bracket starts
  // a port. In "[::1]:8899" the bracket closes at index 4 and the port begins at index 6.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return base::fail(fmt::format("invalid RPC URL {}", text));
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    u.host = authority.substr(0, colon);
    u.port = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  if (u.host.empty()) return base::fail(fmt::format("invalid RPC URL {}", text));
  return u;
}

}  // namespace

struct SolanaRpc::Impl {
  asio::any_io_executor ex;
  std::string url_text;
  // Keeps a parse failure until `post` can return it, as a constructor has no result to return.
  base::Result<Url> url;
  std::chrono::milliseconds timeout;
  // Calls may start on any thread of the runtime.
  std::atomic<uint64_t> next_id{1};

  // `u` is read twice, for the text and for the parse, so it must not be moved into `url_text`.
  Impl(asio::any_io_executor e, std::string u, std::chrono::milliseconds t)
      : ex(std::move(e)), url_text(u), url(parse_url(u)), timeout(t) {}

  // The TLS context with the system's trusted roots, built on the first
  // https request: parsing the CA bundle takes tens of milliseconds, which
  // an http endpoint never needs and start-up should not wait for. Requests
  // may come from several threads at once; the first builds it, the others
  // wait for that one.
  base::Result<asio::ssl::context*> tls_context() {
    // A failure is final too: the lambda returns normally, so the flag counts as done and later
    // https requests get the same stored error without another try.
    std::call_once(tls_once, [this] {
      auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      boost::system::error_code ec;
      ctx->set_default_verify_paths(ec);
      if (!ec) ctx->set_verify_mode(asio::ssl::verify_peer, ec);
      if (ec) {
        tls_error = fmt::format("TLS: cannot load the system's trusted certificates: {}", ec.message());
        return;
      }
      // Stored only once both steps have succeeded, so a null `tls` afterwards means failure and
      // `tls_error` says why.
      tls = std::move(ctx);
    });
    if (!tls) return base::fail(tls_error);
    // The context stays owned by this Impl; the pointer must not outlive it.
    return tls.get();
  }

  asio::awaitable<base::Result<std::string>> post(std::string body) {
    if (!url) co_return base::fail(url.error());
    const Url& u = *url;
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return base::fail(fmt::format("resolve {}: {}", u.host, rec.message()));

    http::request<http::string_body> req{http::verb::post, u.target, 11};
    req.set(http::field::host, u.host);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::user_agent, "pellum-node");
    req.body() = std::move(body);
    // Derives Content-Length from the body, so it must follow the body's assignment.
    req.prepare_payload();
    http::response<http::string_body> res;
    beast::flat_buffer buf;

    if (u.tls) {
      auto tls_ctx = tls_context();
      if (!tls_ctx) co_return base::fail(std::move(tls_ctx.error()));
      beast::ssl_stream<beast::tcp_stream> stream(ex, **tls_ctx);
      // Has to be set before the handshake: a server with several names on one address picks its
      // certificate by this name.
      if (!SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str())) {
        co_return base::fail("TLS: cannot set the server name");
      }
      // The context's verify_peer checks only that the chain leads to a trusted root. Without this
      // name check, a valid certificate for some other host would be accepted.
      stream.set_verify_callback(asio::ssl::host_name_verification(u.host));
      // Sets one deadline for connect, handshake, write and read together; the steps do not each
      // get a fresh timeout.
      beast::get_lowest_layer(stream).expires_after(timeout);
      auto [ec1, ep] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
      if (ec1) co_return base::fail(fmt::format("connect {}: {}", url_text, ec1.message()));
      auto [ec2] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (ec2) co_return base::fail(fmt::format("TLS handshake with {}: {}", u.host, ec2.message()));
      auto [ec3, n3] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
      if (ec3) co_return base::fail(fmt::format("send to {}: {}", url_text, ec3.message()));
      auto [ec4, n4] = co_await http::async_read(stream, buf, res, asio::as_tuple(asio::use_awaitable));
      if (ec4) co_return base::fail(fmt::format("read from {}: {}", url_text, ec4.message()));
    } else {
      beast::tcp_stream stream(ex);
      stream.expires_after(timeout);
      auto [ec1, ep] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
      if (ec1) co_return base::fail(fmt::format("connect {}: {}", url_text, ec1.message()));
      auto [ec3, n3] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
      if (ec3) co_return base::fail(fmt::format("send to {}: {}", url_text, ec3.message()));
      auto [ec4, n4] = co_await http::async_read(stream, buf, res, asio::as_tuple(asio::use_awaitable));
      if (ec4) co_return base::fail(fmt::format("read from {}: {}", url_text, ec4.message()));
    }
    // Redirects are not followed, so a 301 fails here as a 500 does. The body of such an answer is
    // dropped, even when it holds a JSON-RPC error.
    if (res.result_int() < 200 || res.result_int() > 299) {
      co_return base::fail(fmt::format("HTTP status {} from {}", res.result_int(), url_text));
    }
    co_return std::move(res.body());
  }

 private:
  std::once_flag tls_once;
  std::unique_ptr<asio::ssl::context> tls;
  std::string tls_error;
};

SolanaRpc::SolanaRpc(asio::any_io_executor ex, std::string url, std::chrono::milliseconds timeout)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(url), timeout)) {}
SolanaRpc::~SolanaRpc() = default;

// The awaitable starts lazily, so the SolanaRpc must still exist when it is first awaited. From
// then on the local copy of `impl_` keeps the connection's state alive, even if the SolanaRpc is
// destroyed during the wait.
asio::awaitable<base::Result<std::string>> SolanaRpc::call(std::string body) {
  auto impl = impl_;
  auto text = co_await impl->post(std::move(body));
  if (!text) co_return base::fail(std::move(text.error()));
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) co_return base::fail("RPC answer is not a JSON object");
  // A null "error" counts as no error. The check comes before the one for "result", so an answer
  // carrying both fails.
  if (auto err = doc.find("error"); err != doc.end() && !err->is_null()) {
    co_return base::fail(fmt::format("RPC error: {}", err->dump()));
  }
  auto result = doc.find("result");
  if (result == doc.end()) co_return base::fail("RPC answer has no result");
  // This is JSON text, so a string result keeps its quotes and a null result comes back as "null".
  co_return result->dump();
}

asio::awaitable<base::Result<uint64_t>> SolanaRpc::get_slot() {
  // The increment is atomic, so overlapping calls get different ids, starting at 1. The nested
  // braces make "params" an array of one object: [{"commitment":"finalized"}].
  nlohmann::json req = {{"jsonrpc", "2.0"},
                        {"id", impl_->next_id++},
                        {"method", "getSlot"},
                        {"params", nlohmann::json::array({{{"commitment", "finalized"}}})}};
  std::string body = req.dump();
  auto result = co_await call(std::move(body));
  if (!result) co_return base::fail(std::move(result.error()));
  auto v = nlohmann::json::parse(*result, nullptr, false);
  // Refuses -1, 1.5, null and a number inside quotes; the parser marks only non-negative integers
  // as unsigned.
  if (!v.is_number_unsigned()) co_return base::fail(fmt::format("getSlot answer is not a slot: {}", *result));
  co_return v.get<uint64_t>();
}

}  // namespace node
