#include "api/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <vector>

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

// The byte stream under a WebSocket: writes are copied into a buffer and
// complete at once while the buffer holds less than kCoalesceLimit bytes; one
// write at a time carries everything buffered to the socket. A stream sends
// one small frame per record, and with one socket write per frame a busy
// event stream with many subscribers spends its time in system calls; here
// the frames that pile up while a write is in flight go out together. A
// client that stops reading fills the buffer, and the next write waits as it
// would on the socket, so its cost stays bounded. Reads go straight through.
class CoalescingStream {
  struct State {
    explicit State(beast::tcp_stream s) : next(std::move(s)) {}
    beast::tcp_stream next;
    std::vector<char> pending;   // written by the WebSocket, not yet handed to the socket
    std::vector<char> inflight;  // the socket write in progress
    bool writing = false;
    beast::error_code error;     // the socket failed: every later write fails
    std::function<void(beast::error_code)> parked;   // a write waiting for room
    std::function<void(beast::error_code, beast::tcp_stream&)> drained;  // a teardown waiting for the buffer to empty
  };

 public:
  static constexpr std::size_t kCoalesceLimit = 16 * 1024;
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit CoalescingStream(beast::tcp_stream next) : state_(std::make_shared<State>(std::move(next))) {}
  CoalescingStream(CoalescingStream&&) = default;
  ~CoalescingStream() {
    // The state outlives this object while a socket write is in flight;
    // closing ends that write.
    if (state_) {
      beast::error_code ignored;
      state_->next.socket().close(ignored);
    }
  }

  executor_type get_executor() noexcept { return state_->next.get_executor(); }
  next_layer_type& next_layer() noexcept { return state_->next; }
  const next_layer_type& next_layer() const noexcept { return state_->next; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->next.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<State> st, const ConstBuffers& b) {
          auto ex = asio::get_associated_executor(handler, st->next.get_executor());
          if (st->error) {
            asio::post(ex, asio::append(std::move(handler), st->error, std::size_t{0}));
            return;
          }
          const std::size_t n = asio::buffer_size(b);
          const std::size_t old = st->pending.size();
          st->pending.resize(old + n);
          asio::buffer_copy(asio::buffer(st->pending.data() + old, n), b);
          if (!st->writing) flush(st);
          if (st->pending.size() < kCoalesceLimit) {
            asio::post(ex, asio::append(std::move(handler), beast::error_code{}, n));
            return;
          }
          // Full: this write completes once the buffer has gone to the socket.
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          st->parked = [h, ex, n](beast::error_code ec) {
            asio::post(ex, asio::append(std::move(*h), ec, ec ? std::size_t{0} : n));
          };
        },
        token, state_, buffers);
  }

  enum class Append { done, full, failed };

  // Appends one unmasked text frame (RFC 6455 §5.2: FIN, opcode 1, the
  // 7-, 16- or 64-bit length, the payload) without going through a write
  // operation: a stream's records are whole frames and Beast's own frames
  // (pong, close) go into the same buffer whole, so none cut into another.
  // `full` when the buffer has no room: the caller then writes through the
  // WebSocket, which waits for room.
  Append append_text_frame(std::string_view text) {
    auto& st = *state_;
    if (st.error) return Append::failed;
    if (st.pending.size() >= kCoalesceLimit) return Append::full;
    std::array<char, 10> head{};
    std::size_t head_len = 2;
    const std::uint64_t n = text.size();
    head[0] = static_cast<char>(0x81);
    if (n < 126) {
      head[1] = static_cast<char>(n);
    } else if (n <= 0xffff) {
      head[1] = 126;
      head[2] = static_cast<char>(n >> 8);
      head[3] = static_cast<char>(n);
      head_len = 4;
    } else {
      head[1] = 127;
      for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>(n >> (56 - 8 * i));
      head_len = 10;
    }
    st.pending.insert(st.pending.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(head_len));
    st.pending.insert(st.pending.end(), text.begin(), text.end());
    if (!st.writing) flush(state_);
    return Append::done;
  }

  // Calls `done` once everything written so far has gone to the socket (or
  // the socket failed), so that a close frame leaves before the teardown.
  void when_drained(std::function<void(beast::error_code, beast::tcp_stream&)> done) {
    auto& st = *state_;
    if (!st.writing && st.pending.empty()) {
      asio::post(st.next.get_executor(), [done = std::move(done), st = state_] { done(st->error, st->next); });
      return;
    }
    st.drained = std::move(done);
  }

 private:
  static void flush(const std::shared_ptr<State>& st) {
    st->writing = true;
    st->inflight.swap(st->pending);
    st->pending.clear();
    asio::async_write(st->next, asio::buffer(st->inflight), [st](beast::error_code ec, std::size_t) {
      st->writing = false;
      st->inflight.clear();
      if (ec) st->error = ec;
      if (!ec && !st->pending.empty()) flush(st);
      if (st->parked && (ec || st->pending.size() < kCoalesceLimit)) std::exchange(st->parked, nullptr)(ec);
      if (st->drained && (ec || (!st->writing && st->pending.empty()))) std::exchange(st->drained, nullptr)(ec, st->next);
    });
  }

  std::shared_ptr<State> state_;
};

// Synchronous closes are not used on the server; Beast wants the pair.
[[maybe_unused]] void teardown(beast::role_type role, CoalescingStream& stream, beast::error_code& ec) {
  beast::teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(beast::role_type role, CoalescingStream& stream, TeardownHandler&& handler) {
  auto h = std::make_shared<std::decay_t<TeardownHandler>>(std::forward<TeardownHandler>(handler));
  stream.when_drained([role, h](beast::error_code, beast::tcp_stream& next) {
    beast::async_teardown(role, next, std::move(*h));
  });
}

using WsStream = websocket::stream<CoalescingStream>;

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
    // No data frame may follow a close frame, sent or received.
    if (!ws_.is_open()) co_return false;
    switch (ws_.next_layer().append_text_frame(text)) {
      case CoalescingStream::Append::done:
        co_return true;
      case CoalescingStream::Append::failed:
        co_return false;
      case CoalescingStream::Append::full:
        break;
    }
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
  WsStream ws(CoalescingStream(std::move(stream)));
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
