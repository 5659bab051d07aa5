/*
 * Turns the text of a listen address into an endpoint and decides whether the API may serve there.
 * check_api_addr parses first, then tests for loopback, and asks for a secret only when the
 * address is not loopback. Both failures come back as an ApiAddrRefusal, whose flag tells them
 * apart.
 */
#include "api/listen_addr.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace api {

namespace asio = boost::asio;

std::optional<asio::ip::tcp::endpoint> parse_listen_addr(std::string_view text) {
  std::string_view host;
  std::string_view port;
  const bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    // For "[::1]:80" the bracket closes at index 4, so the host is "::1" and the port text "80".
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits, so "::1:80" gives host "::1", which the bracket check below then
    // refuses.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  uint16_t port_num = 0;
  // The 16-bit target makes 65536 fail as out of range, and the end check refuses trailing text
  // such as "80x". Port 0 passes.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  boost::system::error_code err;
  auto ip = asio::ip::make_address(std::string(host), err);
  // An IPv6 address only in brackets, an IPv4 one never; no zone index.
  if (err || ip.is_v6() != bracketed || (ip.is_v6() && ip.to_v6().scope_id() != 0)) return std::nullopt;
  return asio::ip::tcp::endpoint(ip, port_num);
}

bool is_loopback(const asio::ip::tcp::endpoint& ep) {
  auto ip = ep.address();
  return ip.is_v4() ? ip.to_v4().to_bytes()[0] == 127 : ip.to_v6() == asio::ip::address_v6::loopback();
}

std::string listen_addr_text(const asio::ip::tcp::endpoint& ep) {
  auto ip = ep.address();
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), ep.port()) : fmt::format("{}:{}", ip.to_string(), ep.port());
}

std::expected<asio::ip::tcp::endpoint, ApiAddrRefusal> check_api_addr(std::string_view text, bool has_secret) {
  auto ep = parse_listen_addr(text);
  if (!ep) return std::unexpected(ApiAddrRefusal{false, base::Error("invalid socket address syntax")});
  if (!is_loopback(*ep) && !has_secret) {
    return std::unexpected(ApiAddrRefusal{
        true, base::Error(fmt::format(
                  "--api-addr {} is a non-loopback address but --api-secret is not set. All mutating endpoints would "
                  "be unauthenticated. Set PELLUM_API_SECRET or bind to 127.0.0.1.",
                  listen_addr_text(*ep)))});
  }
  return *ep;
}

}  // namespace api
