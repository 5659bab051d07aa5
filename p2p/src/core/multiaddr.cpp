/*
 * Converts multiaddrs between text, bytes and components, driven by one table of protocols. An
 * address is stored as its binary form alone: parse and from_bytes check their input while
 * building it, and components decodes it again whenever parts are needed. Printing, popping and
 * the peer id lookups are built on that decoding. Components are checked against the same table,
 * so joining them to an address needs no further validation.
 */
#include "p2p/multiaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "p2p/varint.hpp"

namespace p2p {
namespace {

enum class Kind {
  none,   // no value
  ip4,    // 4 bytes
  ip6,    // 16 bytes
  port,   // 2 bytes, big-endian
  byte,   // 1 byte, decimal in text
  text,   // length-prefixed UTF-8 without '/'
  peer,   // length-prefixed peer id multihash
};

// Ties a protocol's wire code and text name to the kind that decides how its value is laid out,
// checked and printed.
struct Info {
  Protocol protocol;
  std::string_view name;
  Kind kind;
};

// Parsing, decoding and Component::make reject a protocol that has no row here. Lookups scan from
// the top, so codes and names must be unique.
constexpr Info kProtocols[] = {
    {Protocol::ip4, "ip4", Kind::ip4},
    {Protocol::tcp, "tcp", Kind::port},
    {Protocol::udp, "udp", Kind::port},
    {Protocol::ip6, "ip6", Kind::ip6},
    {Protocol::dns, "dns", Kind::text},
    {Protocol::dns4, "dns4", Kind::text},
    {Protocol::dns6, "dns6", Kind::text},
    {Protocol::dnsaddr, "dnsaddr", Kind::text},
    {Protocol::p2p, "p2p", Kind::peer},
    {Protocol::p2p_circuit, "p2p-circuit", Kind::none},
    {Protocol::quic_v1, "quic-v1", Kind::none},
    {Protocol::ws, "ws", Kind::none},
    {Protocol::wss, "wss", Kind::none},
    {Protocol::dccp, "dccp", Kind::port},
    {Protocol::ip6zone, "ip6zone", Kind::text},
    {Protocol::ipcidr, "ipcidr", Kind::byte},
    {Protocol::sctp, "sctp", Kind::port},
    {Protocol::udt, "udt", Kind::none},
    {Protocol::utp, "utp", Kind::none},
    {Protocol::tls, "tls", Kind::none},
    {Protocol::sni, "sni", Kind::text},
    {Protocol::noise, "noise", Kind::none},
    {Protocol::quic, "quic", Kind::none},
    {Protocol::webtransport, "webtransport", Kind::none},
    {Protocol::http, "http", Kind::none},
    {Protocol::https, "https", Kind::none},
    {Protocol::webrtc_direct, "webrtc-direct", Kind::none},
    {Protocol::webrtc, "webrtc", Kind::none},
};

// Takes the full 64-bit code, so a large value from the wire is compared whole rather than first
// being narrowed to the enum. Returns null for an unknown code.
const Info* by_code(uint64_t code) {
  for (const auto& i : kProtocols) {
    if (static_cast<uint64_t>(i.protocol) == code) return &i;
  }
  return nullptr;
}

const Info* by_name(std::string_view name) {
  // "ipfs" is the old name of p2p; addresses are always printed with "p2p".
  if (name == "ipfs") name = "p2p";
  for (const auto& i : kProtocols) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

// Fixed kinds, including those with no value, go on the wire without a length. Text and peer
// values vary in size and need a varint length in front.
bool is_fixed(Kind k) { return k != Kind::text && k != Kind::peer; }

// The 0 is a real size for a protocol without a value, but for text and peer it means only that no
// fixed size exists, so is_fixed has to be asked first.
size_t fixed_size(Kind k) {
  switch (k) {
    case Kind::ip4: return 4;
    case Kind::ip6: return 16;
    case Kind::port: return 2;
    case Kind::byte: return 1;
    default: return 0;
  }
}

// Checks a binary value against its protocol; `what` prefixes errors.
base::Status check_value(const Info& info, base::ByteView value) {
  if (is_fixed(info.kind)) {
    if (value.size() != fixed_size(info.kind)) {
      return base::fail(fmt::format("/{} value must be {} bytes", info.name, fixed_size(info.kind)));
    }
    return {};
  }
  if (info.kind == Kind::peer) {
    // Parsed only to see whether it is a valid peer id; the result is dropped and the bytes are
    // kept as they are.
    auto peer = PeerId::from_bytes(value);
    if (!peer) return base::fail(fmt::format("invalid /{} value", info.name), std::move(peer.error()));
    return {};
  }
  // A '/' would end the value in the text form, so it could not print back.
  if (value.empty()) return base::fail(fmt::format("empty /{} value", info.name));
  for (uint8_t b : value) {
    if (b == '/') return base::fail(fmt::format("/{} value contains '/'", info.name));
  }
  return {};
}

// Twenty digits is the length of the largest uint64_t. from_chars takes no sign or leading space
// for an unsigned type, and the end check refuses trailing characters, so "+80" and "80x" fail,
// while "0080" is read as 80.
std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

base::Result<base::Bytes> parse_value(const Info& info, std::string_view text) {
  auto bad = [&](std::string_view what) {
    return base::fail(fmt::format("invalid {} '{}' for /{}", what, text, info.name));
  };
  switch (info.kind) {
    case Kind::none: return base::Bytes{};
    case Kind::ip4: {
      // inet_pton needs a terminating NUL, which a view into the middle of an address does not
      // have.
      std::string s(text);
      base::Bytes out(4);
      if (inet_pton(AF_INET, s.c_str(), out.data()) != 1) return bad("IPv4 address");
      return out;
    }
    case Kind::ip6: {
      std::string s(text);
      base::Bytes out(16);
      if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return bad("IPv6 address");
      return out;
    }
    case Kind::port: {
      auto v = parse_decimal(text, 65535);
      if (!v) return bad("port");
      // High byte first: port 4001 is 0x0fa1 and is stored as 0f a1.
      return base::Bytes{static_cast<uint8_t>(*v >> 8), static_cast<uint8_t>(*v & 0xff)};
    }
    case Kind::byte: {
      auto v = parse_decimal(text, 255);
      if (!v) return bad("value");
      return base::Bytes{static_cast<uint8_t>(*v)};
    }
    case Kind::text: {
      // Only emptiness is tested, because parse cuts the value at the next '/' and so it cannot
      // contain one.
      if (text.empty()) return bad("value");
      auto b = base::as_bytes(text);
      return base::Bytes(b.begin(), b.end());
    }
    case Kind::peer: {
      auto peer = PeerId::parse(text);
      if (!peer) return base::fail(fmt::format("invalid /{} value", info.name), std::move(peer.error()));
      return peer->to_bytes();
    }
  }
  return bad("value");
}

void append_component(base::Bytes& out, const Info& info, base::ByteView value) {
  varint::encode(static_cast<uint64_t>(info.protocol), out);
  if (!is_fixed(info.kind)) varint::encode(value.size(), out);
  out.insert(out.end(), value.begin(), value.end());
}

// The info pointer refers to the static table, but the value is a view into the decoded input and
// lives only as long as it does. The size covers the code, any length prefix and the value, so it
// is the step to the next component.
struct Decoded {
  const Info* info;
  base::ByteView value;
  size_t size;
};

base::Result<Decoded> decode_component(base::ByteView in) {
  auto code = varint::decode(in);
  if (!code) return base::fail("invalid multiaddr protocol code", std::move(code.error()));
  const Info* info = by_code(code->value);
  if (info == nullptr) return base::fail(fmt::format("unknown multiaddr protocol code {}", code->value));
  size_t pos = code->size;
  size_t len = fixed_size(info->kind);
  if (!is_fixed(info->kind)) {
    auto l = varint::decode(in.subspan(pos));
    if (!l) return base::fail(fmt::format("invalid /{} value length", info->name), std::move(l.error()));
    pos += l->size;
    // Compared with the bytes that remain before narrowing or adding, so a huge length from the
    // wire cannot overflow the position.
    if (l->value > in.size() - pos) return base::fail(fmt::format("truncated /{} value", info->name));
    len = static_cast<size_t>(l->value);
  } else if (len > in.size() - pos) {
    return base::fail(fmt::format("truncated /{} value", info->name));
  }
  base::ByteView value = in.subspan(pos, len);
  // Checking every decoded value here is what lets from_bytes accept an address simply by walking
  // through it.
  if (auto ok = check_value(*info, value); !ok) return std::unexpected(std::move(ok.error()));
  return Decoded{info, value, pos + len};
}

std::string value_to_text(const Info& info, base::ByteView v) {
  switch (info.kind) {
    case Kind::none: return {};
    case Kind::ip4:
    case Kind::ip6: {
      // INET6_ADDRSTRLEN is the larger of the two text sizes, so the buffer fits both families.
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(info.kind == Kind::ip4 ? AF_INET : AF_INET6, v.data(), buf, sizeof buf);
      return buf;
    }
    case Kind::port: return std::to_string((v[0] << 8) | v[1]);
    case Kind::byte: return std::to_string(v[0]);
    case Kind::text: return std::string(reinterpret_cast<const char*>(v.data()), v.size());
    case Kind::peer: {
      auto peer = PeerId::from_bytes(v);
      return peer ? peer->to_string() : std::string{};
    }
  }
  return {};
}

const Info& info_of(Protocol p) {
  // Components are only ever built for known protocols.
  return *by_code(static_cast<uint64_t>(p));
}

}  // namespace

std::string_view protocol_name(Protocol protocol) {
  const Info* i = by_code(static_cast<uint64_t>(protocol));
  return i ? i->name : std::string_view{};
}

Component Component::ip4(const std::array<uint8_t, 4>& a) { return Component(Protocol::ip4, base::Bytes(a.begin(), a.end())); }
Component Component::ip6(const std::array<uint8_t, 16>& a) { return Component(Protocol::ip6, base::Bytes(a.begin(), a.end())); }
Component Component::ip(const boost::asio::ip::address& address) {
  auto a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return ip4(a.to_v4().to_bytes());
  return ip6(a.to_v6().to_bytes());
}

// Gives nothing for components that are not an IP, DNS names included; no name is resolved here.
std::optional<boost::asio::ip::address> Component::ip_address() const {
  if (protocol_ == Protocol::ip4 && value_.size() == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(value_.begin(), value_.end(), b.begin());
    return boost::asio::ip::address(boost::asio::ip::address_v4(b));
  }
  if (protocol_ == Protocol::ip6 && value_.size() == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(value_.begin(), value_.end(), b.begin());
    return boost::asio::ip::address(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

Component Component::tcp(uint16_t port) {
  // The shift gives the high byte, and the cast keeps the lowest eight bits as the low byte.
  return Component(Protocol::tcp, base::Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
}
Component Component::udp(uint16_t port) {
  return Component(Protocol::udp, base::Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
}
Component Component::p2p(const PeerId& peer) { return Component(Protocol::p2p, peer.to_bytes()); }

// The protocol test is needed because make would accept other text protocols, such as sni. An
// empty host or one containing '/' is refused by make.
base::Result<Component> Component::dns(Protocol protocol, std::string_view host) {
  if (protocol != Protocol::dns && protocol != Protocol::dns4 && protocol != Protocol::dns6 &&
      protocol != Protocol::dnsaddr) {
    return base::fail("not a dns protocol");
  }
  auto b = base::as_bytes(host);
  return make(protocol, base::Bytes(b.begin(), b.end()));
}

// An empty value passes the check for protocols that take none. For tcp it fails because two bytes
// are required, and for dns because text must not be empty.
base::Result<Component> Component::bare(Protocol protocol) { return make(protocol, {}); }

// The checked way to build a component from a protocol and raw bytes. The ip4, ip6, tcp, udp and
// p2p builders bypass it because their argument types already determine a fitting value.
base::Result<Component> Component::make(Protocol protocol, base::Bytes value) {
  const Info* info = by_code(static_cast<uint64_t>(protocol));
  if (info == nullptr) return base::fail(fmt::format("unknown multiaddr protocol code {}", static_cast<uint32_t>(protocol)));
  if (auto ok = check_value(*info, value); !ok) return std::unexpected(std::move(ok.error()));
  return Component(protocol, std::move(value));
}

std::string Component::value_text() const { return value_to_text(info_of(protocol_), value_); }

std::optional<uint16_t> Component::port() const {
  if (info_of(protocol_).kind != Kind::port) return std::nullopt;
  // Reading two bytes without a size test relies on port components being built with exactly two.
  return static_cast<uint16_t>((value_[0] << 8) | value_[1]);
}

std::optional<PeerId> Component::peer_id() const {
  if (protocol_ != Protocol::p2p) return std::nullopt;
  auto peer = PeerId::from_bytes(value_);
  if (!peer) return std::nullopt;
  return *peer;
}

base::Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.empty() || text[0] != '/') return base::fail(fmt::format("invalid multiaddr '{}': must begin with '/'", text));
  auto bad = [&](base::Error why) { return base::fail(fmt::format("invalid multiaddr '{}'", text), std::move(why)); };
  base::Bytes out;
  std::string_view rest = text.substr(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (name.empty()) return bad(base::Error("empty protocol name"));
    const Info* info = by_name(name);
    if (info == nullptr) return bad(base::Error(fmt::format("unknown protocol '{}'", name)));
    std::string_view value;
    if (info->kind != Kind::none) {
      // Here slash still refers to the separator after the name, so npos means that the text ended
      // with the name. With "/tcp/" the separator exists and the empty value is refused by
      // parse_value instead.
      if (slash == std::string_view::npos) return bad(base::Error(fmt::format("missing value for /{}", info->name)));
      slash = rest.find('/');
      value = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    auto bytes = parse_value(*info, value);
    if (!bytes) return bad(std::move(bytes.error()));
    append_component(out, *info, *bytes);
  }
  return Multiaddr(std::move(out));
}

// Walks the input one component at a time and fails on the first bad one, so no partly valid
// address is returned. Empty input gives an empty address.
base::Result<Multiaddr> Multiaddr::from_bytes(base::ByteView bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    auto c = decode_component(bytes.subspan(pos));
    if (!c) return base::fail("invalid binary multiaddr", std::move(c.error()));
    pos += c->size;
  }
  return Multiaddr(base::Bytes(bytes.begin(), bytes.end()));
}

std::string Multiaddr::to_string() const {
  // parse reads "/" back as an empty address, so this case survives the round trip too.
  if (bytes_.empty()) return "/";
  std::string out;
  for (const auto& c : components()) {
    out += '/';
    out += c.name();
    if (info_of(c.protocol()).kind != Kind::none) {
      out += '/';
      out += c.value_text();
    }
  }
  return out;
}

// Decodes afresh on each call and copies the values, so the result does not depend on the address
// staying alive or unchanged. Code that needs several parts should keep the vector rather than
// call again.
std::vector<Component> Multiaddr::components() const {
  std::vector<Component> out;
  size_t pos = 0;
  base::ByteView all(bytes_);
  while (pos < all.size()) {
    auto c = decode_component(all.subspan(pos));
    if (!c) break;  // cannot happen: bytes_ was checked when built
    out.push_back(Component(c->info->protocol, base::Bytes(c->value.begin(), c->value.end())));
    pos += c->size;
  }
  return out;
}

Multiaddr& Multiaddr::push(const Component& component) {
  append_component(bytes_, info_of(component.protocol()), component.value());
  return *this;
}

// Both sides are whole, checked sequences of components, so joining their bytes gives a valid
// address without decoding either.
Multiaddr& Multiaddr::encapsulate(const Multiaddr& tail) {
  bytes_.insert(bytes_.end(), tail.bytes_.begin(), tail.bytes_.end());
  return *this;
}

Multiaddr Multiaddr::with(const Component& component) const {
  Multiaddr out = *this;
  out.push(component);
  return out;
}

std::optional<Component> Multiaddr::pop() {
  auto all = components();
  if (all.empty()) return std::nullopt;
  Component last = all.back();
  base::Bytes tail;
  append_component(tail, info_of(last.protocol()), last.value());
  bytes_.resize(bytes_.size() - tail.size());
  return last;
}

// Searches from the end because a relayed address can name two peers: /p2p/R/p2p-circuit/p2p/T
// gives T, the destination. Without the last part, /p2p/R/p2p-circuit gives R.
std::optional<PeerId> Multiaddr::peer_id() const {
  auto all = components();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->protocol() == Protocol::p2p) return it->peer_id();
  }
  return std::nullopt;
}

Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr out = *this;
  auto all = components();
  // Only a final /p2p/ is removed. One in front of p2p-circuit names the relay and stays, since
  // the rest of the address depends on it.
  if (!all.empty() && all.back().protocol() == Protocol::p2p) out.pop();
  return out;
}

bool Multiaddr::has(Protocol protocol) const {
  for (const auto& c : components()) {
    if (c.protocol() == protocol) return true;
  }
  return false;
}

}  // namespace p2p

// Hashes the binary form through a view, without copying or decoding, so addresses with the same
// bytes get the same hash.
size_t std::hash<p2p::Multiaddr>::operator()(const p2p::Multiaddr& addr) const noexcept {
  const auto& b = addr.to_bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
