// TCP for the swarm: multiaddr <-> socket endpoint, and a Stream over a socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <vector>

#include "p2p/multiaddr.hpp"
#include "p2p/stream.hpp"

namespace p2p::tcp {

using Socket = asio::ip::tcp::socket;
using Endpoint = asio::ip::tcp::endpoint;

// The address of an ip4 or ip6 component.
std::optional<asio::ip::address> ip_address(const Component& c);
// The first IP address in `addr` (a relayed connection's is its relay's).
std::optional<asio::ip::address> first_ip(const Multiaddr& addr);

// "/ip4/A/tcp/P" or "/ip6/A/tcp/P", optionally followed by "/p2p/ID"; anything
// else is not a TCP address we can dial or listen on.
std::optional<Endpoint> to_endpoint(const Multiaddr& addr);
Multiaddr to_multiaddr(const Endpoint& ep);

// For a listener bound to 0.0.0.0 or ::, the address of each local interface
// of that family with the listener's port.
std::vector<Multiaddr> expand_unspecified(const Endpoint& bound);

class SocketStream : public Stream {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}
  ~SocketStream() override;

  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override;
  asio::awaitable<base::Status> close_write() override;
  void reset() override;

  Socket& socket() { return socket_; }

 private:
  Socket socket_;
};

}  // namespace p2p::tcp
