// The local API's listen address: "IP:port" for IPv4, "[IP]:port" for IPv6
// (no zone index, no host names), as --api-addr takes it.
//
//   auto ep = api::parse_listen_addr("127.0.0.1:8080");
//   if (ep && !api::is_loopback(*ep)) require_a_secret();
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace api {

// nullopt when the text is no such socket address.
std::optional<boost::asio::ip::tcp::endpoint> parse_listen_addr(std::string_view text);

// 127.0.0.0/8 or ::1.
bool is_loopback(const boost::asio::ip::tcp::endpoint& ep);

// The address as it is written on the command line.
std::string listen_addr_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace api
