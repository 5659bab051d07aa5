/*
 * Converts between multiaddrs and TCP endpoints, and moves stream bytes over an asio socket.
 * to_endpoint accepts only the plain IP-and-port form, and to_multiaddr builds that same form
 * back; expand_unspecified relies on the latter to list concrete addresses for a wildcard bind.
 * SocketStream owns its socket and reports I/O errors in the returned result, so its callers check
 * values instead of catching exceptions.
 */
#include "tcp.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace p2p::tcp {

std::optional<asio::ip::address> ip_address(const Component& c) { return c.ip_address(); }

std::optional<asio::ip::address> first_ip(const Multiaddr& addr) {
  for (const auto& c : addr.components())
    if (auto ip = ip_address(c)) return ip;
  return std::nullopt;
}

std::optional<Endpoint> to_endpoint(const Multiaddr& addr) {
  auto cs = addr.components();
  if (!cs.empty() && cs.back().protocol() == Protocol::p2p) cs.pop_back();
  if (cs.size() != 2 || cs[1].protocol() != Protocol::tcp) return std::nullopt;
  auto port = cs[1].port();
  if (!port) return std::nullopt;
  auto ip = ip_address(cs[0]);
  if (!ip) return std::nullopt;
  return Endpoint(*ip, *port);
}

Multiaddr to_multiaddr(const Endpoint& ep) {
  Multiaddr m;
  m.push(Component::ip(ep.address()));
  m.push(Component::tcp(ep.port()));
  return m;
}

std::vector<Multiaddr> expand_unspecified(const Endpoint& bound) {
  if (!bound.address().is_unspecified()) return {to_multiaddr(bound)};
  std::vector<Multiaddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {to_multiaddr(bound)};
  bool want_v6 = bound.address().is_v6();
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null pointer here.
    if (!i->ifa_addr) continue;
    if (!want_v6 && i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      // Both sides hold the address in network byte order, so the bytes are copied unswapped.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(to_multiaddr(Endpoint(asio::ip::address_v4(b), bound.port())));
    } else if (want_v6 && i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      asio::ip::address_v6 a(b);
      if (a.is_link_local()) continue;  // needs a zone to be dialled
      out.push_back(to_multiaddr(Endpoint(a, bound.port())));
    }
  }
  freeifaddrs(list);
  // With no usable interface of the family the wildcard itself is returned, so the result is never
  // empty.
  if (out.empty()) out.push_back(to_multiaddr(bound));
  return out;
}

SocketStream::~SocketStream() {
  boost::system::error_code ec;
  socket_.close(ec);
}

asio::awaitable<base::Result<size_t>> SocketStream::read_some(std::span<uint8_t> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  // The peer's orderly end of stream is a successful read of zero bytes, not a failure.
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return base::fail("tcp read: " + ec.message());
  co_return n;
}

asio::awaitable<base::Status> SocketStream::write_all(std::span<const uint8_t> data) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return base::fail("tcp write: " + ec.message());
  co_return base::Status{};
}

asio::awaitable<base::Status> SocketStream::close_write() {
  boost::system::error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  if (ec) co_return base::fail("tcp shutdown: " + ec.message());
  co_return base::Status{};
}

void SocketStream::reset() {
  boost::system::error_code ec;
  // A zero linger time makes the close drop unsent data and send RST instead of FIN, so it has to
  // be set first.
  socket_.set_option(asio::socket_base::linger(true, 0), ec);
  socket_.close(ec);
}

}  // namespace p2p::tcp
