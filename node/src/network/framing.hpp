// Framing of the bilateral request-response protocol "/pellum/bilateral/1.0.0":
// one frame per direction and stream, a 32-bit little-endian body length and
// then the body, with no other header. The reader refuses a length above its
// limit before reading anything more, and grows the body's buffer as its
// bytes arrive, so a peer makes the node hold about what it sent, never more
// than the limit; the writer enforces none.
//
//   auto body = co_await network::read_framed(stream, network::kMaxRequestBytes);
//   co_await network::write_framed(stream, base::as_bytes("ACK"));
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/stream.hpp"
#include "protocol/envelope.hpp"

namespace network {

namespace asio = boost::asio;

// The largest bodies a reader accepts: requests carry one envelope,
// responses a short acknowledgement.
inline constexpr uint64_t kMaxRequestBytes = protocol::kMaxEnvelopeSize;
inline constexpr uint64_t kMaxResponseBytes = 64;

// Error kinds of the framing routines.
enum class FramingError {
  unexpected_eof = 1,  // the stream ended inside a frame ("unexpected end of file")
  invalid_data,        // a length above the limit ("invalid data")
};
std::string_view name_of(FramingError kind);
std::error_code make_error_code(FramingError kind);

// Reads one frame: the length, then exactly that many bytes. A length above
// `limit` is an "invalid data" error "frame exceeds limit"; the stream ending
// inside the frame is "unexpected end of file"; stream errors pass through
// unchanged. Bytes after the frame stay unread.
asio::awaitable<base::Result<base::Bytes>> read_framed(p2p::Stream& stream, uint64_t limit);

// Writes the length and the body. Does not close the stream.
asio::awaitable<base::Status> write_framed(p2p::Stream& stream, base::ByteView body);

// The same rules on a buffer that holds the whole stream's bytes.
base::Bytes encode_frame(base::ByteView body);
struct DecodedFrame {
  base::Bytes body;
  size_t consumed = 0;  // bytes of `input` the frame took
};
base::Result<DecodedFrame> decode_frame(base::ByteView input, uint64_t limit);

}  // namespace network

template <>
struct std::is_error_code_enum<network::FramingError> : std::true_type {};
