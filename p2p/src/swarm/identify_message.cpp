// The Identify protobuf (proto2):
//   publicKey = 1, listenAddrs = 2 (repeated), protocols = 3 (repeated),
//   observedAddr = 4, protocolVersion = 5, agentVersion = 6, signedPeerRecord = 8.
// Written by hand: the message is small, and a decoder we can read end to end
// is easier to keep from over-reading than generated code.
#include <fmt/format.h>

#include "p2p/identify.hpp"
#include "p2p/varint.hpp"

namespace p2p {
namespace {

void put_varint(uint64_t v, base::Bytes& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void put_field(uint32_t field, base::ByteView value, base::Bytes& out) {
  put_varint((uint64_t{field} << 3) | 2, out);
  put_varint(value.size(), out);
  out.insert(out.end(), value.begin(), value.end());
}

// Protobuf varints (up to 10 bytes, not necessarily minimal).
base::Result<uint64_t> get_varint(base::ByteView in, size_t& pos) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return base::fail("identify: truncated varint");
    uint8_t b = in[pos++];
    if (shift == 63 && b > 1) return base::fail("identify: varint overflows 64 bits");
    v |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) return v;
  }
  return base::fail("identify: varint longer than 10 bytes");
}

std::string as_string(base::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

base::Bytes IdentifyMessage::encode() const {
  base::Bytes out;
  if (public_key) put_field(1, *public_key, out);
  for (const auto& a : listen_addrs) put_field(2, a, out);
  for (const auto& p : protocols) put_field(3, base::as_bytes(p), out);
  if (observed_addr) put_field(4, *observed_addr, out);
  if (protocol_version) put_field(5, base::as_bytes(*protocol_version), out);
  if (agent_version) put_field(6, base::as_bytes(*agent_version), out);
  if (signed_peer_record) put_field(8, *signed_peer_record, out);
  return out;
}

base::Result<IdentifyMessage> IdentifyMessage::decode(base::ByteView in) {
  IdentifyMessage m;
  size_t pos = 0;
  while (pos < in.size()) {
    auto key = get_varint(in, pos);
    if (!key) return std::unexpected(std::move(key.error()));
    uint64_t field = *key >> 3;
    unsigned wire = static_cast<unsigned>(*key & 7);
    if (field == 0) return base::fail("identify: field number 0");
    switch (wire) {
      case 0: {  // varint: no Identify field has it; skip
        auto v = get_varint(in, pos);
        if (!v) return std::unexpected(std::move(v.error()));
        continue;
      }
      case 1:  // 64-bit
        if (in.size() - pos < 8) return base::fail("identify: truncated fixed64 field");
        pos += 8;
        continue;
      case 5:  // 32-bit
        if (in.size() - pos < 4) return base::fail("identify: truncated fixed32 field");
        pos += 4;
        continue;
      case 2:
        break;
      default:
        return base::fail(fmt::format("identify: unsupported wire type {} for field {}", wire, field));
    }
    auto len = get_varint(in, pos);
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len > in.size() - pos) return base::fail(fmt::format("identify: field {} runs past the message", field));
    base::ByteView value = in.subspan(pos, *len);
    pos += *len;
    base::Bytes bytes(value.begin(), value.end());
    switch (field) {
      case 1: m.public_key = std::move(bytes); break;
      case 2: m.listen_addrs.push_back(std::move(bytes)); break;
      case 3: m.protocols.push_back(as_string(value)); break;
      case 4: m.observed_addr = std::move(bytes); break;
      case 5: m.protocol_version = as_string(value); break;
      case 6: m.agent_version = as_string(value); break;
      case 8: m.signed_peer_record = std::move(bytes); break;
      default: break;  // unknown fields are skipped, as proto2 readers do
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
