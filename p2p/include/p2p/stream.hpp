// Stream: an ordered, reliable, bidirectional byte stream.
//
// What every layer of the stack hands to the one above it: a TCP socket, a
// Noise session over it, one Yamux stream inside that. Reads return what has
// arrived (0 bytes means the remote closed its writing side); writes return
// once the bytes are handed on. Errors are values.
//
//   auto n = co_await stream.read_some(buf);
//   co_await p2p::read_exact(stream, header);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace p2p {

namespace asio = boost::asio;

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into `buf`, or returns 0 at end of stream.
  virtual asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) = 0;
  // Writes every byte of `data`.
  virtual asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) = 0;
  // Writes `parts` one after another, as one write_all of them joined would.
  // A layer that transforms what it writes (Noise) reads them where they are;
  // the default joins them first.
  virtual asio::awaitable<base::Status> write_all_parts(std::span<const std::span<const uint8_t>> parts);
  // Closes our writing side; the remote reads end of stream. Reading goes on.
  virtual asio::awaitable<base::Status> close_write() = 0;
  // Abandons the stream in both directions at once.
  virtual void reset() = 0;
};

// Reads exactly buf.size() bytes; end of stream before that is an error.
asio::awaitable<base::Status> read_exact(Stream& s, std::span<uint8_t> buf);

}  // namespace p2p
