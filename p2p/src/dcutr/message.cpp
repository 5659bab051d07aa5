/*
 * Converts a HolePunch to and from its protobuf bytes; decoding settles size, syntax and type
 * before it looks at the addresses.
 */
#include "dcutr/message.hpp"

#include <fmt/format.h>

// protoc names the header after the proto's path below the source tree.
#if __has_include("src/dcutr/holepunch.pb.h")
#include "src/dcutr/holepunch.pb.h"
#else
#include "holepunch.pb.h"
#include "p2p/error.hpp"
#endif

namespace p2p::dcutr {

namespace {
base::Error bad(std::string message) { return base::Error(std::move(message)).with_kind(Errc::bad_message); }
}  // namespace

base::Bytes HolePunch::encode() const {
  pb::HolePunch m;
  // The enum values are the wire numbers, 100 and 300, so this cast is the whole mapping.
  m.set_type(static_cast<int32_t>(type));
  for (const auto& a : addrs) {
    const auto& b = a.to_bytes();
    m.add_obsaddrs(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  auto out = m.SerializeAsString();
  return base::Bytes(out.begin(), out.end());
}

base::Result<HolePunch> HolePunch::decode(base::ByteView bytes) {
  // Done before parsing, which also keeps the size within int for the cast below.
  if (bytes.size() > kMaxMessageSize)
    return std::unexpected(bad(fmt::format("dcutr message of {} bytes, more than {}", bytes.size(), kMaxMessageSize)));
  pb::HolePunch m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return std::unexpected(bad("dcutr message is not a valid protobuf"));
  if (!m.has_type()) return std::unexpected(bad("dcutr message without a type"));
  HolePunch out;
  if (m.type() == static_cast<int32_t>(Type::Connect)) out.type = Type::Connect;
  else if (m.type() == static_cast<int32_t>(Type::Sync)) out.type = Type::Sync;
  else return std::unexpected(bad(fmt::format("dcutr message of unknown type {}", m.type())));
  for (const auto& raw : m.obsaddrs()) {
    // The limit counts addresses that parsed, so unreadable entries take up no place. Once 16 are
    // kept, the rest are dropped without an error.
    if (out.addrs.size() == kMaxAddresses) break;
    auto a = Multiaddr::from_bytes(base::ByteView(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    if (a) out.addrs.push_back(std::move(*a));
  }
  // A CONNECT that lists no address at all passes here; `initiate` and `respond` turn that case
  // into no_addresses.
  if (out.type == Type::Connect && out.addrs.empty() && m.obsaddrs_size() > 0)
    return std::unexpected(bad("dcutr CONNECT whose addresses do not parse"));
  return out;
}

}  // namespace p2p::dcutr
