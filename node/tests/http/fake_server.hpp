// A fake HTTP(S) server on 127.0.0.1, on a thread of its own: it reads each
// request with Beast, keeps what it saw, and writes the raw reply that the
// case's handler returns (any bytes, so broken answers can be sent too).
//
//   FakeServer srv([](const Seen& r) { return reply(200, "{}"); });
//   ... client GET srv.url("/x") ...; srv.seen().size() == 1
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/test_ca.hpp"

namespace http_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// One request as the server read it.
struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, name)) return v;
    }
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, name)) return true;
    }
    return false;
  }
};

// A complete reply with a Content-Length.
inline std::string reply(unsigned status, std::string_view body, std::string_view extra_headers = "",
                         std::string_view reason = "") {
  if (reason.empty()) reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, reason,
                     body.size(), extra_headers, body);
}
inline std::string redirect(unsigned status, std::string_view location) {
  return reply(status, "", fmt::format("Location: {}\r\n", location));
}

class FakeServer {
 public:
  // The handler's reply; nullopt: hold the connection open, never answer.
  using Handler = std::function<std::optional<std::string>(const Seen&)>;

  explicit FakeServer(Handler handler, const KeyedCert* cert = nullptr)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), handler_(std::move(handler)) {
    if (cert != nullptr) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(cert->cert_pem));
      tls_->use_private_key(asio::buffer(cert->key_pem), asio::ssl::context::pem);
    }
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeServer() {
    io_.stop();
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // "http(s)://127.0.0.1:{port}{path}", or with `host` in place of the address.
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host, port(), path);
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int accepted() const { return accepted_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      if (tls_) {
        asio::co_spawn(io_, serve_tls(std::move(sock)), asio::detached);
      } else {
        asio::co_spawn(io_, serve(beast::tcp_stream(std::move(sock))), asio::detached);
      }
    }
  }
  asio::awaitable<void> serve_tls(tcp::socket sock) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), *tls_);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [eh] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (eh) co_return;
    co_await serve(std::move(stream));
  }
  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Seen s{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& f : req) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    }
    auto out = handler_(s);
    if (!out) {
      // Hold the connection until the server ends.
      beast::get_lowest_layer(stream).expires_never();
      asio::steady_timer hold(io_, std::chrono::hours(1));
      co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    co_await asio::async_write(stream, asio::buffer(*out), asio::as_tuple(asio::use_awaitable));
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> tls_;
  Handler handler_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<int> accepted_{0};
};

}  // namespace http_test
