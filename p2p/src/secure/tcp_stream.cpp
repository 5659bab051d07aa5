#include "p2p/error.hpp"
#include "p2p/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <tuple>

namespace p2p {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

base::Error io_error(std::string_view what, const boost::system::error_code& ec) {
  return base::Error(fmt::format("{}: {}", what, ec.message())).with_kind(Errc::io);
}

}  // namespace

Multiaddr to_multiaddr(const asio::ip::tcp::endpoint& endpoint) {
  Multiaddr m;
  m.push(Component::ip(endpoint.address()));
  m.push(Component::tcp(endpoint.port()));
  return m;
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // The reads and writes below first try the socket at once: a would-block
  // answer, not a wait inside the call.
  socket_.non_blocking(true, ec);
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = to_multiaddr(local);
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = to_multiaddr(remote);
}

TcpStream::~TcpStream() { reset(); }

asio::awaitable<base::Result<std::unique_ptr<TcpStream>>> TcpStream::connect(asio::ip::tcp::endpoint endpoint) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(endpoint, kUse);
  if (ec) {
    co_return base::fail(io_error(fmt::format("cannot connect to {}:{}", endpoint.address().to_string(), endpoint.port()), ec));
  }
  co_return std::make_unique<TcpStream>(std::move(socket));
}

// An asynchronous operation that completes at once still resumes its
// coroutine only on the loop's next round (a post, and another pass of the
// reactor before it runs). Where the socket most likely has what we want,
// after a read that filled its buffer or while writes go out whole, the
// call is made at once instead; the asynchronous one waits only when the
// socket would block.
asio::awaitable<base::Result<size_t>> TcpStream::read_some(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  const auto b = asio::buffer(buf.data(), buf.size());
  boost::system::error_code ec;
  size_t n = 0;
  if (read_filled_) n = socket_.read_some(b, ec);
  if (!read_filled_ || ec == asio::error::would_block) std::tie(ec, n) = co_await socket_.async_read_some(b, kUse);
  read_filled_ = !ec && n == buf.size();
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return base::fail(io_error("tcp read", ec));
  co_return n;
}

// Not asio::async_write: that hands the kernel at most 64 KiB per call, which
// splits every batch the layers above build into a 64 KiB send and a small
// tail, each a system call and a segment of its own.
asio::awaitable<base::Status> TcpStream::write_all(std::span<const uint8_t> data) {
  bool room = true;  // the socket took all it was given last time
  while (!data.empty()) {
    const auto b = asio::buffer(data.data(), data.size());
    boost::system::error_code ec;
    size_t n = 0;
    if (room) n = socket_.write_some(b, ec);
    if (!room || ec == asio::error::would_block) std::tie(ec, n) = co_await socket_.async_write_some(b, kUse);
    if (ec) co_return base::fail(io_error("tcp write", ec));
    room = n == data.size();
    data = data.subspan(n);
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> TcpStream::close_write() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return base::fail(io_error("tcp shutdown", ec));
  co_return base::Status{};
}

void TcpStream::reset() {
  boost::system::error_code ec;
  socket_.close(ec);
}

Multiaddr TcpStream::local_addr() const { return local_; }
Multiaddr TcpStream::remote_addr() const { return remote_; }

}  // namespace p2p
