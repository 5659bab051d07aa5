/*
 * Looks up host names through Asio and reduces the answer to its distinct addresses, in the order
 * they came. A failed lookup comes back as an error value, since as_tuple delivers the error code
 * instead of throwing.
 */
#include "http/resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// No AI_ADDRCONFIG: a host with only a loopback interface still finds
// "localhost".
constexpr tcp::resolver::flags kFlags{};

Addresses addresses_of(const tcp::resolver::results_type& results) {
  Addresses out;
  for (const auto& entry : results) {
    auto a = entry.endpoint().address();
    // The port is left out of the comparison: entries A, B, A give A, B.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

class SystemResolver final : public Resolver {
 public:
  asio::awaitable<base::Result<Addresses>> resolve(std::string host, uint16_t port) override {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), kFlags, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail(ec.message());
    co_return addresses_of(results);
  }
};

}  // namespace

std::shared_ptr<Resolver> system_resolver() {
  // One shared instance is enough, as it holds no state and each lookup makes its own
  // tcp::resolver.
  static const auto resolver = std::make_shared<SystemResolver>();
  return resolver;
}

}  // namespace http
