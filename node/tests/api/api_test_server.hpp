// A real API server on 127.0.0.1 (an ephemeral port), serving the routes it
// is given, with a Beast client, for the tests that go over the wire. The
// route tests' ApiServer (routes/api_test_server.hpp) serves the API's table.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "api/router.hpp"
#include "api/server.hpp"
#include "api/state.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace api_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
// Beast's HTTP; the node's own outbound client is ::http.
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A master secret and one read key, as a secured node has.
inline api::ApiStateOptions secured() {
  api::ApiStateOptions o;
  o.config = std::make_shared<const config::Config>(config::Config{.api_secret = "s3cret", .api_read_keys = {"reader"}});
  return o;
}

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  const std::string* header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

inline HttpReply to_reply(bhttp::response<bhttp::string_body>& res) {
  HttpReply r;
  r.status = res.result_int();
  for (const auto& f : res) {
    r.headers[base::ascii_lower(f.name_string())] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}

class TestServer {
 public:
  TestServer(api::ApiStateOptions options, std::vector<std::string> origins, std::vector<api::Route> routes,
             api::ServerLimits limits = {}) {
    auto parts = api::ApiState::create(io_.get_executor(), std::move(options));
    state_.emplace(parts.state);
    outbound_rx_ = std::move(parts.outbound_rx);
    hosted_rx_ = std::move(parts.hosted_rx);
    topic_rx_ = std::move(parts.topic_rx);
    router_ = api::build_router(*state_, origins, std::move(routes));
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(io_, api::serve_on(std::move(acceptor), router_, limits), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  const api::ApiState& state() const { return *state_; }
  std::uint16_t port() const { return port_; }
  asio::io_context& io() { return io_; }
  api::QueueReceiver<api::OutboundRequest>& outbound_rx() { return outbound_rx_; }

  // Runs a coroutine on the server's context and waits for it (at most 20 s).
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return f.get();
  }

  // Waits until `n` clients are subscribed to the queue (a stream's handler
  // subscribes before the switch; a client that has gone is unsubscribed a
  // moment later).
  template <class Q>
  bool wait_subscribers(const Q& queue, std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (queue->subscriber_count() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return queue->subscriber_count() == n;
  }

 private:
  asio::io_context io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::optional<api::ApiState> state_;
  api::QueueReceiver<api::OutboundRequest> outbound_rx_;
  api::QueueReceiver<protocol::Envelope> hosted_rx_;
  api::QueueReceiver<std::string> topic_rx_;
  std::shared_ptr<const api::Router> router_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// A client context on a thread of its own, for tests that measure the
// server's threads: calls spawned on it never run on the server's.
struct ClientThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~ClientThread() {
    work.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future);
  }
};

inline asio::awaitable<HttpReply> http_call(std::uint16_t port, std::string method, std::string target,
                                            std::vector<api::Header> headers = {}, std::string body = {}) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(10s);
  co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  // A Host of the case's own replaces the default one.
  for (auto& h : headers) {
    if (api::header_name_equals(h.name, "host"))
      req.set(bhttp::field::host, h.value);
    else
      req.insert(h.name, h.value);
  }
  req.body() = std::move(body);
  req.prepare_payload();
  co_await bhttp::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  if (method == "HEAD") parser.skip(true);
  co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return to_reply(parser.get());
}

// Sends raw bytes and reads one response (for requests Beast would not write).
inline asio::awaitable<HttpReply> raw_call(std::uint16_t port, std::string raw) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(10s);
  co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_await asio::async_write(stream, asio::buffer(raw), asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  co_await bhttp::async_read(stream, buffer, res, asio::use_awaitable);
  co_return to_reply(res);
}

using WsStream = websocket::stream<beast::tcp_stream>;

struct WsResult {
  std::shared_ptr<WsStream> ws;  // set when the upgrade succeeded
  HttpReply refusal;             // the server's answer otherwise
};

inline asio::awaitable<WsResult> ws_connect(std::uint16_t port, std::string target,
                                            std::vector<api::Header> headers = {}) {
  auto ws = std::make_shared<WsStream>(co_await asio::this_coro::executor);
  beast::get_lowest_layer(*ws).expires_after(10s);
  co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                      asio::use_awaitable);
  beast::get_lowest_layer(*ws).expires_never();
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws->async_handshake(res, "127.0.0.1", target, asio::as_tuple(asio::use_awaitable));
  WsResult out;
  if (ec) {
    out.refusal.status = res.result_int();
    for (const auto& f : res) {
      out.refusal.headers[base::ascii_lower(f.name_string())] = std::string(f.value());
    }
    out.refusal.body = res.body();
    co_return out;
  }
  out.ws = std::move(ws);
  co_return out;
}

// The next text frame, or nullopt when the stream ends or `limit` passes.
inline asio::awaitable<std::optional<std::string>> ws_read(std::shared_ptr<WsStream> ws,
                                                          std::chrono::milliseconds limit = 5000ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([ws](beast::error_code ec) {
    if (!ec) beast::get_lowest_layer(*ws).cancel();
  });
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (ec) co_return std::nullopt;
  co_return beast::buffers_to_string(buffer.data());
}

// Counts the lines the API logs while it lives whose text contains `what`.
class LogLines {
 public:
  LogLines() {
    base::log::init("pellum_node::api=warn", false);
    testing::internal::CaptureStdout();
  }
  ~LogLines() {
    if (!taken_) testing::internal::GetCapturedStdout();
  }
  // The first call ends the capture; later ones count in the same text.
  std::size_t count(std::string_view what) {
    if (!taken_) out_ = testing::internal::GetCapturedStdout();
    taken_ = true;
    std::size_t n = 0;
    for (auto at = out_.find(what); at != std::string::npos; at = out_.find(what, at + 1)) ++n;
    return n;
  }

 private:
  bool taken_ = false;
  std::string out_;
};

}  // namespace api_test
