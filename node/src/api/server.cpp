#include "api/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>

#include "api/log.hpp"

namespace api {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// A connection that sends nothing for this long between requests is closed,
// so idle or trickling clients cannot hold sockets forever.
constexpr auto kRequestTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Frames a stream client sends are read and dropped; none may be larger.
constexpr std::size_t kMaxClientFrame = 64 * 1024;

using Parser = http::request_parser<http::string_body>;
using WsStream = websocket::stream<beast::tcp_stream>;

Request to_request(http::request<http::string_body>& msg) {
  Request r;
  r.method = std::string(msg.method_string());
  r.version = msg.version();
  std::string_view target = msg.target();
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  r.headers.reserve(8);
  for (const auto& f : msg) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  r.body = std::move(msg.body());
  return r;
}

http::response<http::string_body> to_message(Response&& resp, unsigned version, bool keep_alive) {
  http::response<http::string_body> msg{static_cast<http::status>(resp.status), version};
  if (!resp.content_type.empty()) msg.set(http::field::content_type, resp.content_type);
  for (auto& h : resp.headers) msg.insert(h.name, h.value);
  msg.body() = std::move(resp.body);
  msg.keep_alive(keep_alive);
  msg.prepare_payload();
  return msg;
}

class BeastWsConnection final : public WsConnection {
 public:
  explicit BeastWsConnection(WsStream& ws) : ws_(ws) {}
  asio::awaitable<bool> send_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

 private:
  WsStream& ws_;
};

// Reads and drops whatever the client sends; the stream answers pings and a
// close frame on the way. Ends when the client closes or the connection breaks.
asio::awaitable<void> discard_reads(WsStream& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    buffer.clear();
  }
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

asio::awaitable<void> run_task_then_close(WsStream& ws, UpgradeTask task) {
  BeastWsConnection conn(ws);
  co_await task(conn);
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

asio::awaitable<void> run_websocket(beast::tcp_stream stream, http::request<http::string_body> req, UpgradeTask task) {
  WsStream ws(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.keep_alive_pings = false;  // the streams send nothing but records
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(http::field::server); }));
  ws.read_message_max(kMaxClientFrame);
  auto [ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the client went away during the switch
  co_await (discard_reads(ws) || run_task_then_close(ws, std::move(task)));
}

asio::awaitable<void> write_and_close(beast::tcp_stream& stream, Response resp) {
  auto msg = to_message(std::move(resp), 11, false);
  stream.expires_after(kWriteTimeout);
  co_await http::async_write(stream, msg, asio::as_tuple(asio::use_awaitable));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Lingering close: read and drop what the client is still sending (an
  // oversized body, say) for a bounded time and amount, so that it can finish
  // writing and read the answer instead of meeting a reset.
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> sink;
  for (std::size_t drained = 0; drained < 2 * kMaxBodyBytes;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    drained += n;
  }
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Router> router) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.body_limit(kMaxBodyBytes);
    stream.expires_after(kRequestTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec == http::error::body_limit) {
      co_await write_and_close(stream, text_response(413, "Failed to buffer the request body: length limit exceeded"));
      co_return;
    }
    if (ec == http::error::header_limit) {
      co_await write_and_close(stream, text_response(431, "Request header fields too large"));
      co_return;
    }
    if (ec) {
      if (n > 0 || buffer.size() > 0) co_await write_and_close(stream, text_response(400, "Bad Request"));
      co_return;
    }
    auto msg = parser.release();
    bool keep_alive = msg.keep_alive();
    unsigned version = msg.version();
    bool is_upgrade = websocket::is_upgrade(msg);
    http::request<http::string_body> upgrade_req;
    if (is_upgrade) {
      // The handshake needs the request's headers after the handler ran.
      upgrade_req.base() = msg.base();
    }
    Response resp = co_await router->handle(to_request(msg));
    if (resp.upgrade && is_upgrade) {
      co_await run_websocket(std::move(stream), std::move(upgrade_req), std::move(resp.upgrade));
      co_return;
    }
    if (resp.upgrade) resp = text_response(426, "WebSocket upgrade required");
    auto out = to_message(std::move(resp), version, keep_alive);
    stream.expires_after(kWriteTimeout);
    auto [wec, wn] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    if (!out.keep_alive()) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace

std::string format_endpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

asio::awaitable<void> serve_on(tcp::acceptor acceptor, std::shared_ptr<const Router> router) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: the listener itself is fine.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      kLog.error("API server error: {}", ec.message());
      co_return;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket), router), asio::detached);
  }
}

asio::awaitable<void> serve(ApiState state, tcp::endpoint address, std::vector<std::string> cors_origins) {
  auto router = build_router(state, cors_origins);
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  beast::error_code ec;
  acceptor.open(address.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    kLog.error("API listener bind failed on {}: {}", format_endpoint(address), ec.message());
    co_return;
  }
  kLog.info("API listening on http://{}", format_endpoint(address));
  co_await serve_on(std::move(acceptor), std::move(router));
}

}  // namespace api
