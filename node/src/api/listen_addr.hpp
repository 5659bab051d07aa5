// The local API's listen address: "IP:port" for IPv4, "[IP]:port" for IPv6
// (no zone index, no host names), as --api-addr takes it.
//
//   auto ep = api::parse_listen_addr("127.0.0.1:8080");
//   if (ep && !api::is_loopback(*ep)) require_a_secret();
//   auto where = api::check_api_addr(text, has_secret);  // the whole --api-addr rule
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace api {

// nullopt when the text is no such socket address.
std::optional<boost::asio::ip::tcp::endpoint> parse_listen_addr(std::string_view text);

// 127.0.0.0/8 or ::1.
bool is_loopback(const boost::asio::ip::tcp::endpoint& ep);

// The address as it is written on the command line.
std::string listen_addr_text(const boost::asio::ip::tcp::endpoint& ep);

// Why --api-addr gives no endpoint to serve on.
struct ApiAddrRefusal {
  // A non-loopback address without a master secret: every mutating route
  // would be open to the network, so the node must not run. Otherwise the
  // text is no socket address: the node warns and serves no API.
  bool fatal = false;
  base::Error error;
};

// The --api-addr rule: the endpoint the API serves on, or the refusal.
std::expected<boost::asio::ip::tcp::endpoint, ApiAddrRefusal> check_api_addr(std::string_view text, bool has_secret);

}  // namespace api
