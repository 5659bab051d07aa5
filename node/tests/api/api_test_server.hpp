// A real API server on 127.0.0.1 (an ephemeral port), serving the routes it
// is given, with a Beast client, for the tests that go over the wire. The
// route tests' ApiServer (routes/api_test_server.hpp) serves the API's table.
// The server's set-up and the client's coroutines are compiled once, in
// api_test_server.cpp, for every test binary that includes this.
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
             api::ServerLimits limits = {});
  ~TestServer();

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

asio::awaitable<HttpReply> http_call(std::uint16_t port, std::string method, std::string target,
                                     std::vector<api::Header> headers = {}, std::string body = {});

// Sends raw bytes and reads one response (for requests Beast would not write).
asio::awaitable<HttpReply> raw_call(std::uint16_t port, std::string raw);

using WsStream = websocket::stream<beast::tcp_stream>;

struct WsResult {
  std::shared_ptr<WsStream> ws;  // set when the upgrade succeeded
  HttpReply refusal;             // the server's answer otherwise
};

asio::awaitable<WsResult> ws_connect(std::uint16_t port, std::string target, std::vector<api::Header> headers = {});

// The next text frame, or nullopt when the stream ends or `limit` passes.
asio::awaitable<std::optional<std::string>> ws_read(std::shared_ptr<WsStream> ws,
                                                    std::chrono::milliseconds limit = 5000ms);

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
