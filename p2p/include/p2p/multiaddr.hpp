// Multiaddr: a self-describing network address, "/ip4/1.2.3.4/tcp/9000/p2p/12D3KooW...".
//
// Held in its binary form (a varint protocol code, then the value, for each
// component), which is what travels in identify and Kademlia messages; the
// text form is parsed and printed from it. Both parsers accept only what
// prints back to the same bytes.
//
//   auto a = p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/9000");
//   a->push(p2p::Component::p2p(peer));
//   for (const auto& c : a->components()) if (c.protocol() == p2p::Protocol::tcp) port = *c.port();
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/peer_id.hpp"

namespace p2p {

// Protocol codes from the multiformats multicodec table. The node meets the
// first group; the rest are understood so that a peer's other addresses print
// and round-trip instead of spoiling the whole list.
enum class Protocol : uint32_t {
  ip4 = 4,
  tcp = 6,
  udp = 273,
  ip6 = 41,
  dns = 53,
  dns4 = 54,
  dns6 = 55,
  dnsaddr = 56,
  p2p = 421,
  p2p_circuit = 290,
  quic_v1 = 461,
  ws = 477,
  wss = 478,

  dccp = 33,
  ip6zone = 42,
  ipcidr = 43,
  sctp = 132,
  udt = 301,
  utp = 302,
  tls = 448,
  sni = 449,
  noise = 454,
  quic = 460,
  webtransport = 465,
  http = 480,
  https = 443,
  webrtc_direct = 280,
  webrtc = 281,
};

// The protocol's name in the text form ("quic-v1"), or "" for an unknown code.
std::string_view protocol_name(Protocol protocol);

// One "/name/value" step of an address. The value is held in binary form.
class Component {
 public:
  static Component ip4(const std::array<uint8_t, 4>& address);
  static Component ip6(const std::array<uint8_t, 16>& address);
  // ip4 or ip6 for a socket's address; an IPv4-mapped IPv6 address (what a
  // dual-stack socket reports for an IPv4 peer) is written as the ip4 it is.
  static Component ip(const boost::asio::ip::address& address);
  static Component tcp(uint16_t port);
  static Component udp(uint16_t port);
  static Component p2p(const PeerId& peer);
  // dns, dns4, dns6 or dnsaddr with a host name.
  static base::Result<Component> dns(Protocol protocol, std::string_view host);
  // A protocol without a value: quic-v1, ws, wss, p2p-circuit, ...
  static base::Result<Component> bare(Protocol protocol);
  // Any known protocol with its binary value, checked as the binary parser does.
  static base::Result<Component> make(Protocol protocol, base::Bytes value);

  Protocol protocol() const { return protocol_; }
  std::string_view name() const { return protocol_name(protocol_); }
  // The binary value (without its length prefix for variable-size protocols).
  const base::Bytes& value() const { return value_; }
  // The value as the text form writes it: "127.0.0.1", "9000", "12D3KooW..."; "" when none.
  std::string value_text() const;

  // The port of tcp, udp, dccp and sctp.
  std::optional<uint16_t> port() const;
  // The address of an ip4 or ip6 component.
  std::optional<boost::asio::ip::address> ip_address() const;
  // The peer of a p2p component.
  std::optional<PeerId> peer_id() const;

  bool operator==(const Component&) const = default;

 private:
  Component(Protocol protocol, base::Bytes value) : protocol_(protocol), value_(std::move(value)) {}
  friend class Multiaddr;
  Protocol protocol_;
  base::Bytes value_;
};

class Multiaddr {
 public:
  // The empty address ("/").
  Multiaddr() = default;

  static base::Result<Multiaddr> parse(std::string_view text);
  static base::Result<Multiaddr> from_bytes(base::ByteView bytes);

  const base::Bytes& to_bytes() const { return bytes_; }
  std::string to_string() const;

  bool empty() const { return bytes_.empty(); }
  std::vector<Component> components() const;

  // Appends one component, or every component of `tail` ("encapsulation").
  Multiaddr& push(const Component& component);
  Multiaddr& encapsulate(const Multiaddr& tail);
  // This address followed by `tail`.
  Multiaddr with(const Component& component) const;
  // Removes and returns the last component.
  std::optional<Component> pop();

  // The peer of the last /p2p component (after a /p2p-circuit that is the
  // destination peer, not the relay).
  std::optional<PeerId> peer_id() const;
  // This address without a trailing /p2p component.
  Multiaddr without_peer_id() const;
  // True when some component has this protocol.
  bool has(Protocol protocol) const;

  auto operator<=>(const Multiaddr&) const = default;
  bool operator==(const Multiaddr&) const = default;

 private:
  explicit Multiaddr(base::Bytes bytes) : bytes_(std::move(bytes)) {}
  base::Bytes bytes_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::Multiaddr> {
  size_t operator()(const p2p::Multiaddr& addr) const noexcept;
};

template <>
struct fmt::formatter<p2p::Multiaddr> : fmt::formatter<std::string_view> {
  auto format(const p2p::Multiaddr& addr, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(addr.to_string(), ctx);
  }
};
