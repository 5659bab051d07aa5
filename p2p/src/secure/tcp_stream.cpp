/*
 * Wraps a TCP socket as a byte stream for coroutines and reports socket errors as results. A
 * stream comes from connect, which dials an endpoint, or from a socket handed to the constructor,
 * which turns on no_delay and records both addresses. Reads and writes then share that one socket
 * until reset or the destructor closes it.
 */
#include "p2p/error.hpp"
#include "p2p/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace p2p {
namespace {

// Completions return the error code in a tuple; plain use_awaitable would throw it from the
// co_await.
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
  // Overwrites ec, so a failure to set the option is ignored. An address that cannot be read keeps
  // its initial value.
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

asio::awaitable<base::Result<size_t>> TcpStream::read_some(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kUse);
  // The peer's orderly end is no error: it reads as 0 bytes.
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return base::fail(io_error("tcp read", ec));
  co_return n;
}

// Not asio::async_write: that hands the kernel at most 64 KiB per call, which
// splits every batch the layers above build into a 64 KiB send and a small
// tail, each a system call and a segment of its own.
asio::awaitable<base::Status> TcpStream::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()), kUse);
    if (ec) co_return base::fail(io_error("tcp write", ec));
    // A write may take only part: if 60 of 100 bytes go, the next turn sends the other 40.
    data = data.subspan(n);
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> TcpStream::close_write() {
  boost::system::error_code ec;
  // Ends our sending side only; reads still work.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return base::fail(io_error("tcp shutdown", ec));
  co_return base::Status{};
}

void TcpStream::reset() {
  boost::system::error_code ec;
  // Pending operations complete with an error. Closing twice is harmless, so the destructor may
  // follow an explicit reset.
  socket_.close(ec);
}

Multiaddr TcpStream::local_addr() const { return local_; }
Multiaddr TcpStream::remote_addr() const { return remote_; }

}  // namespace p2p
