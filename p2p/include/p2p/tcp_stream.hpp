// TcpStream: a connected TCP socket as a Stream, the bottom of the stack.
//
//   auto tcp = co_await p2p::TcpStream::connect(endpoint);
//   p2p::TcpStream in(std::move(accepted_socket));
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/stream.hpp"

namespace p2p {

class TcpStream : public Stream {
 public:
  // Takes a connected socket; turns Nagle off (small frames go out at once).
  explicit TcpStream(asio::ip::tcp::socket socket);
  ~TcpStream() override;

  // Connects to `endpoint` on the current coroutine's executor.
  static asio::awaitable<base::Result<std::unique_ptr<TcpStream>>> connect(asio::ip::tcp::endpoint endpoint);

  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override;
  asio::awaitable<base::Status> close_write() override;
  void reset() override;

  // The socket's addresses as multiaddrs ("/ip4/127.0.0.1/tcp/4001");
  // empty when the socket is no longer connected.
  Multiaddr local_addr() const;
  Multiaddr remote_addr() const;
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  Multiaddr local_;
  Multiaddr remote_;
};

// "/ip4/a.b.c.d/tcp/port" or "/ip6/.../tcp/port" for an endpoint.
Multiaddr to_multiaddr(const asio::ip::tcp::endpoint& endpoint);

}  // namespace p2p
