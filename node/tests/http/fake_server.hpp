// A fake HTTP(S) server on 127.0.0.1, on a thread of its own: it reads each
// request with Beast, keeps what it saw, and writes the raw reply that the
// case's handler returns (any bytes, so broken answers can be sent too).
//
//   FakeServer srv([](const Seen& r) { return reply(200, "{}"); });
//   ... client GET srv.url("/x") ...; srv.seen().size() == 1
//
// Its coroutines are compiled once, in fake_server.cpp, for every test binary
// that includes this.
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

  explicit FakeServer(Handler handler, const KeyedCert* cert = nullptr);
  ~FakeServer();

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
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_tls(tcp::socket sock);
  template <class Stream>
  asio::awaitable<void> serve(Stream stream);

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
