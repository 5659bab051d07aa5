// Resolver: host name lookups of the outbound client, behind an interface
// so that a test can answer them from a table (and change its answer
// between two lookups, as a rebinding DNS server would).
//
//   auto addrs = co_await resolver->resolve("agg.example", 443);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace http {

using Addresses = std::vector<boost::asio::ip::address>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address of `host` (a name; the client never asks for a literal),
  // or an error with the system's message. May be called from any thread.
  virtual boost::asio::awaitable<base::Result<Addresses>> resolve(std::string host, uint16_t port) = 0;
};

// The system's resolver (getaddrinfo on Asio's resolver thread).
std::shared_ptr<Resolver> system_resolver();

}  // namespace http
