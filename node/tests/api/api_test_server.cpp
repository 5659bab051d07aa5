/*
 * Runs an API server inside the test process and talks to it over real loopback sockets. The
 * constructor builds state and router, opens a listener and starts two threads on the shared
 * io_context; the destructor stops the context and joins them. The client coroutines open a new
 * connection per call and return plain values, so tests can compare status, headers and body
 * without handling Beast types.
 */
#include "api/api_test_server.hpp"

namespace api_test {

TestServer::TestServer(api::ApiStateOptions options, std::vector<std::string> origins, std::vector<api::Route> routes,
                       api::ServerLimits limits) {
  auto parts = api::ApiState::create(io_.get_executor(), std::move(options));
  state_.emplace(parts.state);
  outbound_rx_ = std::move(parts.outbound_rx);
  hosted_rx_ = std::move(parts.hosted_rx);
  topic_rx_ = std::move(parts.topic_rx);
  router_ = api::build_router(*state_, origins, std::move(routes));
  // Port 0 lets the system choose a free one, which has to be read before the acceptor is moved
  // away. The acceptor already listens once constructed, so a client may connect as soon as the
  // constructor returns, even if serve_on has not run yet.
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(io_, api::serve_on(std::move(acceptor), router_, limits), asio::detached);
  // Started last, so no handler runs before the members above are set. work_ keeps run from
  // returning while the server is idle.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestServer::~TestServer() {
  work_.reset();
  // Releasing the work guard alone would leave run waiting on the accept loop. The joins come
  // before the members are destroyed, since handlers on those threads may still use them.
  io_.stop();
  for (auto& t : threads_) t.join();
}

asio::awaitable<HttpReply> http_call(std::uint16_t port, std::string method, std::string target,
                                     std::vector<api::Header> headers, std::string body) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One deadline of ten seconds covers the connect, the write and the read together.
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
  // Derives Content-Length from the body, so it has to follow the assignment.
  req.prepare_payload();
  co_await bhttp::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may state a Content-Length but sends no body; without skip the read would
  // wait for bytes that never come.
  if (method == "HEAD") parser.skip(true);
  co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return to_reply(parser.get());
}

asio::awaitable<HttpReply> raw_call(std::uint16_t port, std::string raw) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(10s);
  co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  // The buffer only refers to raw, which is taken by value and so lives in the coroutine's frame
  // during the write.
  co_await asio::async_write(stream, asio::buffer(raw), asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  co_await bhttp::async_read(stream, buffer, res, asio::use_awaitable);
  co_return to_reply(res);
}

asio::awaitable<WsResult> ws_connect(std::uint16_t port, std::string target, std::vector<api::Header> headers) {
  auto ws = std::make_shared<WsStream>(co_await asio::this_coro::executor);
  beast::get_lowest_layer(*ws).expires_after(10s);
  co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                      asio::use_awaitable);
  // The WebSocket layer brings its own timeouts, set on the next line; the TCP deadline left
  // running would cut the connection after ten seconds.
  beast::get_lowest_layer(*ws).expires_never();
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  websocket::response_type res;
  // as_tuple hands the error back as a value, so a refused upgrade can be reported with the
  // server's response instead of throwing.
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

asio::awaitable<std::optional<std::string>> ws_read(std::shared_ptr<WsStream> ws,
                                                    std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Cancelling the socket makes the pending read end with an error, which becomes nullopt. If the
  // read finishes first, the cancelled timer reports an error and the socket is left alone. The
  // captured pointer keeps the stream alive until this handler has run.
  timer.async_wait([ws](beast::error_code ec) {
    if (!ec) beast::get_lowest_layer(*ws).cancel();
  });
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (ec) co_return std::nullopt;
  co_return beast::buffers_to_string(buffer.data());
}

}  // namespace api_test
