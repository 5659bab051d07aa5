/*
 * Accepts connections on a loopback port and serves one request on each, with coroutines that all
 * run on one background thread. Each socket goes to serve, directly or after a TLS handshake;
 * serve reads the request, records it and writes what the handler returns. The list of requests is
 * shared with the test's thread under a mutex, and the connection count is atomic.
 */
#include "http/fake_server.hpp"

namespace http_test {

// The acceptor listens as soon as it is built, so a client may connect before the thread runs. The
// TLS context must be ready before the thread starts, as accept_loop reads it.
FakeServer::FakeServer(Handler handler, const KeyedCert* cert)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), handler_(std::move(handler)) {
  if (cert != nullptr) {
    tls_.emplace(asio::ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(cert->cert_pem));
    tls_->use_private_key(asio::buffer(cert->key_pem), asio::ssl::context::pem);
  }
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FakeServer::~FakeServer() {
  // Must come before join: the accept loop and held connections would otherwise keep run() going.
  io_.stop();
  thread_.join();
}

asio::awaitable<void> FakeServer::accept_loop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Counted before any handshake, so a connection that fails TLS counts too.
    ++accepted_;
    if (tls_) {
      asio::co_spawn(io_, serve_tls(std::move(sock)), asio::detached);
    } else {
      asio::co_spawn(io_, serve(beast::tcp_stream(std::move(sock))), asio::detached);
    }
  }
}

asio::awaitable<void> FakeServer::serve_tls(tcp::socket sock) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), *tls_);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  auto [eh] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (eh) co_return;
  co_await serve(std::move(stream));
}

template <class Stream>
asio::awaitable<void> FakeServer::serve(Stream stream) {
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req;
  auto [ec, n] = co_await bhttp::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  Seen s{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
  for (const auto& f : req) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  {
    std::lock_guard lk(mu_);
    // Recorded before the handler runs, so a client that has its reply finds its request in
    // seen().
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

}  // namespace http_test
