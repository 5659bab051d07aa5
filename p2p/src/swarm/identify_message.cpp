// The Identify protobuf (proto2):
//   publicKey = 1, listenAddrs = 2 (repeated), protocols = 3 (repeated),
//   observedAddr = 4, protocolVersion = 5, agentVersion = 6, signedPeerRecord = 8.
// Read with the stack's own protobuf wire reader: the message is small, and
// a decoder we can read end to end is easier to keep from over-reading than
// generated code.
#include <fmt/format.h>

#include "core/protobuf_wire.hpp"
#include "p2p/identify.hpp"
#include "p2p/varint.hpp"

namespace p2p {
namespace {

std::string as_string(base::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

base::Bytes IdentifyMessage::encode() const {
  base::Bytes out;
  if (public_key) protobuf::put_bytes(1, *public_key, out);
  for (const auto& a : listen_addrs) protobuf::put_bytes(2, a, out);
  for (const auto& p : protocols) protobuf::put_bytes(3, base::as_bytes(p), out);
  if (observed_addr) protobuf::put_bytes(4, *observed_addr, out);
  if (protocol_version) protobuf::put_bytes(5, base::as_bytes(*protocol_version), out);
  if (agent_version) protobuf::put_bytes(6, base::as_bytes(*agent_version), out);
  if (signed_peer_record) protobuf::put_bytes(8, *signed_peer_record, out);
  return out;
}

base::Result<IdentifyMessage> IdentifyMessage::decode(base::ByteView in) {
  IdentifyMessage m;
  protobuf::Reader r(in);
  for (;;) {
    auto f = r.next();
    if (!f) return base::fail("identify: bad message", std::move(f.error()));
    if (!*f) break;
    const auto& field = **f;
    // Every Identify field is length-delimited. Fields of unknown numbers,
    // and those of another wire type, are skipped as proto2 readers do.
    if (field.wire_type != protobuf::WireType::length_delimited) continue;
    base::ByteView value = field.bytes;
    auto bytes = [&] { return base::Bytes(value.begin(), value.end()); };
    switch (field.number) {
      case 1: m.public_key = bytes(); break;
      case 2: m.listen_addrs.push_back(bytes()); break;
      case 3: m.protocols.push_back(as_string(value)); break;
      case 4: m.observed_addr = bytes(); break;
      case 5: m.protocol_version = as_string(value); break;
      case 6: m.agent_version = as_string(value); break;
      case 8: m.signed_peer_record = bytes(); break;
      default: break;
    }
  }
  return m;
}

asio::awaitable<base::Result<base::Bytes>> read_length_prefixed(Stream& s, size_t limit) {
  // The length is a multiformats unsigned varint, read byte by byte so that
  // nothing past the message is consumed.
  base::Bytes prefix;
  uint8_t b = 0;
  for (;;) {
    auto st = co_await read_exact(s, std::span<uint8_t>(&b, 1));
    if (!st) co_return std::unexpected(std::move(st.error()));
    prefix.push_back(b);
    if (!(b & 0x80)) break;
    if (prefix.size() >= varint::kMaxSize) co_return base::fail("length prefix too long");
  }
  auto len = varint::decode(prefix);
  if (!len) co_return base::fail("malformed length prefix", std::move(len.error()));
  if (len->value > limit)
    co_return base::fail(fmt::format("message of {} bytes exceeds the limit of {}", len->value, limit));
  base::Bytes body(len->value);
  auto st = co_await read_exact(s, body);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return body;
}

asio::awaitable<base::Status> write_length_prefixed(Stream& s, base::ByteView body) {
  base::Bytes out;
  out.reserve(body.size() + varint::kMaxSize);
  varint::encode(body.size(), out);
  out.insert(out.end(), body.begin(), body.end());
  co_return co_await s.write_all(out);
}

}  // namespace p2p
