#include "api/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <vector>

#include "api/limit_notice.hpp"
#include "api/log.hpp"

namespace api {
namespace beast = boost::beast;
// Beast's HTTP; the node's own outbound client is ::http.
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The body of a request, once its header is in, must arrive within this.
constexpr auto kBodyTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Frames a stream client sends are read and dropped; none may be larger.
constexpr std::size_t kMaxClientFrame = 64 * 1024;

using Parser = bhttp::request_parser<bhttp::string_body>;

// The notices of the limits one server applies, shared by its connections.
struct Notices {
  LimitNotice connection_cap{"API connection cap reached; new connections wait until one ends"};
  LimitNotice header_timeout{"API request header not complete in time; connection closed"};
  LimitNotice stalled_stream{"API stream client stopped reading; cut off"};
};

// The byte stream under a WebSocket: writes are copied into a buffer and
// complete at once while the buffer holds less than kCoalesceLimit bytes; one
// write at a time carries everything buffered to the socket. A stream sends
// one small frame per record, and with one socket write per frame a busy
// event stream with many subscribers spends its time in system calls; here
// the frames that pile up while a write is in flight go out together. A
// client that stops reading fills the buffer, and the next write waits as it
// would on the socket, so its cost stays bounded; a socket write that finds
// no room for `stall_timeout` cuts the client off. Reads go straight through.
// The stall timer is not set and cancelled around each write (a timer queue
// update and a handler posted to the pool for every record): it is set once
// for the write in flight and, when it fires, looks at the write in flight
// then, setting itself again for that write's own deadline.
class CoalescingStream {
  struct State {
    State(beast::tcp_stream s, std::chrono::milliseconds stall, std::shared_ptr<Notices> n)
        : next(std::move(s)), stall_timer(next.get_executor()), stall_timeout(stall), notices(std::move(n)) {}
    beast::tcp_stream next;
    std::vector<char> pending;   // written by the WebSocket, not yet handed to the socket
    std::vector<char> inflight;  // the socket write in progress
    bool writing = false;
    beast::error_code error;     // the socket failed: every later write fails
    std::function<void(beast::error_code)> parked;   // a write waiting for room
    std::function<void(beast::error_code, beast::tcp_stream&)> drained;  // a teardown waiting for the buffer to empty
    asio::steady_timer stall_timer;  // set while a socket write is in flight
    bool stall_armed = false;        // stall_timer has a wait pending
    std::chrono::steady_clock::time_point write_started;  // of the write in flight
    std::chrono::milliseconds stall_timeout;
    std::shared_ptr<Notices> notices;
  };

 public:
  static constexpr std::size_t kCoalesceLimit = 16 * 1024;
  static constexpr std::size_t kIdleCapacity = 4 * 1024;
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  CoalescingStream(beast::tcp_stream next, std::chrono::milliseconds stall_timeout, std::shared_ptr<Notices> notices)
      : state_(std::make_shared<State>(std::move(next), stall_timeout, std::move(notices))) {}
  CoalescingStream(CoalescingStream&&) = default;
  ~CoalescingStream() {
    // The state outlives this object while a socket write is in flight;
    // closing ends that write.
    if (state_) {
      beast::error_code ignored;
      state_->next.socket().close(ignored);
      state_->stall_timer.cancel();
    }
  }

  executor_type get_executor() noexcept { return state_->next.get_executor(); }
  next_layer_type& next_layer() noexcept { return state_->next; }
  const next_layer_type& next_layer() const noexcept { return state_->next; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->next.async_read_some(buffers, std::forward<Token>(token));
  }

  // The synchronous pair, for writes that fit the buffer (has_room()):
  // they copy and return, so a frame costs no asynchronous operation. Every
  // write, of either kind, takes its whole buffer sequence at once, so the
  // frames of Beast's control writes and of the data writes never cut into
  // each other.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    auto& st = *state_;
    if (st.error) {
      ec = st.error;
      return 0;
    }
    ec = {};
    const std::size_t n = asio::buffer_size(buffers);
    const std::size_t old = st.pending.size();
    st.pending.resize(old + n);
    asio::buffer_copy(asio::buffer(st.pending.data() + old, n), buffers);
    if (!st.writing) flush(state_);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  // Never used: reads go through the asynchronous path only.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    return state_->next.socket().read_some(buffers, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return state_->next.socket().read_some(buffers);
  }
  bool has_room() const { return !state_->error && state_->pending.size() < kCoalesceLimit; }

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
    st->write_started = std::chrono::steady_clock::now();
    if (!st->stall_armed) watch_stall(st, st->write_started + st->stall_timeout);
    asio::async_write(st->next, asio::buffer(st->inflight), [st](beast::error_code ec, std::size_t) {
      st->writing = false;
      st->inflight.clear();
      // An idle stream keeps no more than a small buffer: hundreds of
      // quiet readers must not each hold the peak of a burst.
      if (st->pending.empty() && st->inflight.capacity() > kIdleCapacity) std::vector<char>().swap(st->inflight);
      if (ec) st->error = ec;
      if (!ec && !st->pending.empty()) flush(st);
      if (st->parked && (ec || st->pending.size() < kCoalesceLimit)) std::exchange(st->parked, nullptr)(ec);
      if (st->drained && (ec || (!st->writing && st->pending.empty()))) std::exchange(st->drained, nullptr)(ec, st->next);
    });
  }

  // Fires at `at`: cuts the client off if the write in flight then began
  // `stall_timeout` ago or more; waits for the deadline of a later write;
  // stops while no write is in flight (the next write sets it again).
  static void watch_stall(const std::shared_ptr<State>& st, std::chrono::steady_clock::time_point at) {
    st->stall_armed = true;
    st->stall_timer.expires_at(at);
    st->stall_timer.async_wait([st](beast::error_code ec) {
      st->stall_armed = false;
      if (ec || !st->writing) return;
      const auto deadline = st->write_started + st->stall_timeout;
      if (std::chrono::steady_clock::now() < deadline) {
        watch_stall(st, deadline);
        return;
      }
      st->notices->stalled_stream.bite();
      beast::error_code ignored;
      st->next.socket().close(ignored);  // ends the write in flight with an error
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

Request to_request(bhttp::request<bhttp::string_body>& msg) {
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

bhttp::response<bhttp::string_body> to_message(Response&& resp, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(resp.status), version};
  if (!resp.content_type.empty()) msg.set(bhttp::field::content_type, resp.content_type);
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
    ws_.text(true);
    if (ws_.next_layer().has_room()) {
      // Beast frames the record; the byte stream only buffers it.
      beast::error_code ec;
      ws_.write(asio::buffer(text), ec);
      co_return !ec;
    }
    // Full: the asynchronous write waits until the socket took the buffer.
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
  // The task's last frame (an error, say) may still be queued: the close
  // frame goes after it, and the teardown waits until both have reached the
  // socket, so the client reads the frame before the stream ends. A client
  // that never answers the close is dropped after the handshake timeout.
  if (ws.is_open()) co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

asio::awaitable<void> run_websocket(beast::tcp_stream stream, bhttp::request<bhttp::string_body> req, UpgradeTask task,
                                    const ServerLimits& limits, std::shared_ptr<Notices> notices) {
  WsStream ws(CoalescingStream(std::move(stream), limits.stalled_stream_timeout, std::move(notices)));
  beast::get_lowest_layer(ws).expires_never();
  // No idle limit: Beast's counts only what the client sends as activity,
  // and a stream client need send nothing at all, so any such limit would
  // end every stream a fixed time after it opened, however busy. A client
  // that has gone is noticed by the reads below or by a write that fails or
  // stalls (the byte stream's stall timer).
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limits.websocket_handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;  // the streams send nothing but records
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(bhttp::field::server); }));
  ws.read_message_max(kMaxClientFrame);
  ws.auto_fragment(false);  // one record, one frame
  auto [ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the client went away during the switch
  co_await (discard_reads(ws) || run_task_then_close(ws, std::move(task)));
}

asio::awaitable<void> write_and_close(beast::tcp_stream& stream, Response resp) {
  auto msg = to_message(std::move(resp), 11, false);
  stream.expires_after(kWriteTimeout);
  co_await bhttp::async_write(stream, msg, asio::as_tuple(asio::use_awaitable));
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

// Writes a response, to the socket at once as far as the kernel takes it:
// an answer that fits the socket buffer, as nearly all do, then needs no
// asynchronous write, whose completion and the cancel of its timer would
// each be a handler posted to the pool, waking another worker. What is left
// goes asynchronously within kWriteTimeout.
asio::awaitable<beast::error_code> write_response(beast::tcp_stream& stream, bhttp::response<bhttp::string_body>& msg) {
  bhttp::response_serializer<bhttp::string_body> sr(msg);
  auto& socket = stream.socket();
  beast::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (!ec) bhttp::write(socket, sr, ec);
  if (!ec && sr.is_done()) co_return ec;
  // Would block, or failed: the asynchronous write finishes the message or
  // meets the same error.
  stream.expires_after(kWriteTimeout);
  auto [wec, wn] = co_await bhttp::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
  co_return wec;
}

// The connections being served, counted in a channel used as a semaphore:
// a connection takes a slot before it is accepted and gives it back when its
// task ends.
class ConnectionSlots {
 public:
  ConnectionSlots(asio::any_io_executor ex, std::size_t n) : taken_(std::move(ex), n) {}

  // Waits while every slot is taken.
  asio::awaitable<void> take(LimitNotice& notice) {
    if (taken_.try_send(beast::error_code{})) co_return;
    notice.bite();
    co_await taken_.async_send(beast::error_code{}, asio::as_tuple(asio::use_awaitable));
  }
  void give_back() {
    taken_.try_receive([](beast::error_code) {});
  }

 private:
  asio::experimental::concurrent_channel<void(beast::error_code)> taken_;
};

// Gives the slot back when the connection's task ends, however it ends.
struct SlotLease {
  explicit SlotLease(std::shared_ptr<ConnectionSlots> s) : slots(std::move(s)) {}
  SlotLease(SlotLease&&) = default;
  ~SlotLease() {
    if (slots) slots->give_back();
  }
  std::shared_ptr<ConnectionSlots> slots;
};

// Reads one request: the header within the header deadline, the body (when
// there is one) within kBodyTimeout.
asio::awaitable<std::pair<beast::error_code, std::size_t>> read_request(beast::tcp_stream& stream,
                                                                        beast::flat_buffer& buffer, Parser& parser,
                                                                        const ServerLimits& limits) {
  stream.expires_after(limits.header_timeout);
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (ec || parser.is_done()) co_return std::pair{ec, n};
  stream.expires_after(kBodyTimeout);
  auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  co_return std::pair{bec, n + bn};
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Router> router, ServerLimits limits,
                              std::shared_ptr<Notices> notices, [[maybe_unused]] SlotLease lease) {
  beast::error_code peer_ec;
  const auto peer_endpoint = socket.remote_endpoint(peer_ec);
  const std::string peer = peer_ec ? std::string() : peer_endpoint.address().to_string();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    Parser parser;
    parser.body_limit(kMaxBodyBytes);
    auto [ec, n] = co_await read_request(stream, buffer, parser, limits);
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout) {
      // Idling between requests is fine; a request that never completes, or
      // a connection that never sends one, is what a slow client holding
      // connections looks like.
      if (ec == beast::error::timeout && (first || n > 0 || buffer.size() > 0)) notices->header_timeout.bite();
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec == bhttp::error::body_limit) {
      co_await write_and_close(stream, text_response(413, "Failed to buffer the request body: length limit exceeded"));
      co_return;
    }
    if (ec == bhttp::error::header_limit) {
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
    bhttp::request<bhttp::string_body> upgrade_req;
    if (is_upgrade) {
      // The handshake needs the request's headers after the handler ran.
      upgrade_req.base() = msg.base();
    }
    Request request = to_request(msg);
    request.remote_address = peer;
    Response resp = co_await router->handle(std::move(request));
    if (resp.upgrade && is_upgrade) {
      co_await run_websocket(std::move(stream), std::move(upgrade_req), std::move(resp.upgrade), limits, notices);
      co_return;
    }
    if (resp.upgrade) resp = text_response(426, "WebSocket upgrade required");
    auto out = to_message(std::move(resp), version, keep_alive);
    if (auto wec = co_await write_response(stream, out); wec) co_return;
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

asio::awaitable<void> serve_on(tcp::acceptor acceptor, std::shared_ptr<const Router> router, ServerLimits limits) {
  auto slots = std::make_shared<ConnectionSlots>(acceptor.get_executor(), std::max<std::size_t>(limits.max_connections, 1));
  auto notices = std::make_shared<Notices>();
  for (;;) {
    co_await slots->take(notices->connection_cap);
    SlotLease lease(slots);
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
    // Each session runs on the strand its socket was accepted with. The
    // context runs on a thread a core, and the stream's timer
    // (expires_after), its reads and writes and the WebSocket's teardown all
    // complete on the socket's executor: a session resumed anywhere else
    // would run beside those completions on another thread. Typed, so that
    // an accept without a strand does not compile.
    asio::strand<asio::any_io_executor> strand = socket.get_executor();
    asio::co_spawn(strand, session(std::move(socket), router, limits, notices, std::move(lease)), asio::detached);
  }
}

asio::awaitable<void> serve(ApiState state, tcp::endpoint address, std::vector<std::string> cors_origins,
                            std::vector<Route> routes, ServerLimits limits) {
  auto router = build_router(state, cors_origins, std::move(routes));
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
  co_await serve_on(std::move(acceptor), std::move(router), limits);
}

}  // namespace api
