#include "network/framing.hpp"

#include <algorithm>
#include <cstring>

namespace network {
namespace {

// What a body's buffer takes before any of its bytes have come.
constexpr size_t kFirstPiece = 1024;

base::Error eof_error() {
  return base::Error(std::string(name_of(FramingError::unexpected_eof))).with_kind(FramingError::unexpected_eof);
}
base::Error limit_error() { return base::Error("frame exceeds limit").with_kind(FramingError::invalid_data); }

uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Fills `buf` completely, retrying short reads.
asio::awaitable<base::Status> fill(p2p::Stream& stream, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await stream.read_some(buf.subspan(done));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(eof_error());
    done += *n;
  }
  co_return base::Status{};
}

}  // namespace

std::string_view name_of(FramingError kind) {
  switch (kind) {
    case FramingError::unexpected_eof:
      return "unexpected end of file";
    case FramingError::invalid_data:
      return "invalid data";
  }
  return "unknown";
}

std::error_code make_error_code(FramingError kind) {
  static const base::KindCategory<FramingError> category("framing", name_of);
  return {static_cast<int>(kind), category};
}

asio::awaitable<base::Result<base::Bytes>> read_framed(p2p::Stream& stream, uint64_t limit) {
  uint8_t header[4];
  if (auto s = co_await fill(stream, header); !s) co_return std::unexpected(std::move(s.error()));
  uint32_t len = load_le32(header);
  if (len > limit) co_return std::unexpected(limit_error());
  // The length is only the peer's word: the body grows as its bytes come,
  // doubling from kFirstPiece, so a stream that announces the largest body
  // and sends nothing holds next to nothing while its time runs out.
  base::Bytes body;
  size_t got = 0;
  while (got < len) {
    size_t next = std::min<size_t>(len, std::max(kFirstPiece, 2 * got));
    body.resize(next);
    if (auto s = co_await fill(stream, std::span(body).subspan(got)); !s) co_return std::unexpected(std::move(s.error()));
    got = next;
  }
  co_return body;
}

asio::awaitable<base::Status> write_framed(p2p::Stream& stream, base::ByteView body) {
  // A longer body has no 32-bit length; writing a wrapped one would desync the stream.
  if (body.size() > UINT32_MAX)
    co_return std::unexpected(base::Error("frame body exceeds 4 GiB").with_kind(FramingError::invalid_data));
  // Length and body in one write: one transport frame instead of two.
  co_return co_await stream.write_all(encode_frame(body));
}

base::Bytes encode_frame(base::ByteView body) {
  base::Bytes out(4 + body.size());
  store_le32(out.data(), static_cast<uint32_t>(body.size()));
  if (!body.empty()) std::memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

base::Result<DecodedFrame> decode_frame(base::ByteView input, uint64_t limit) {
  if (input.size() < 4) return std::unexpected(eof_error());
  uint32_t len = load_le32(input.data());
  if (len > limit) return std::unexpected(limit_error());
  if (input.size() - 4 < len) return std::unexpected(eof_error());
  return DecodedFrame{base::Bytes(input.begin() + 4, input.begin() + 4 + len), 4 + size_t{len}};
}

}  // namespace network
