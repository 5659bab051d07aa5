// read_framed over a stream that delivers the input in fuzzer-chosen chunks:
// it must agree with the buffer decoder, never read past the frame, and never
// allocate more than the limit allows.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include "network/framing.hpp"

namespace {

class ChunkedStream : public p2p::Stream {
 public:
  ChunkedStream(base::ByteView input, size_t chunk) : input_(input), chunk_(chunk) {}
  boost::asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), chunk_, input_.size() - pos_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  boost::asio::awaitable<base::Status> write_all(std::span<const uint8_t>) override { co_return base::Status{}; }
  boost::asio::awaitable<base::Status> close_write() override { co_return base::Status{}; }
  void reset() override {}
  size_t pos() const { return pos_; }

 private:
  base::ByteView input_;
  size_t pos_ = 0;
  size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: chunk size (1..128) and which limit applies.
  size_t chunk = (data[0] & 0x7f) + 1;
  uint64_t limit = (data[0] & 0x80) ? network::kMaxRequestBytes : network::kMaxResponseBytes;
  base::ByteView input(data + 1, size - 1);

  ChunkedStream stream(input, chunk);
  base::Result<base::Bytes> got = base::fail("not run");
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { got = co_await network::read_framed(stream, limit); },
      boost::asio::detached);
  io.run();

  auto buffered = network::decode_frame(input, limit);
  if (got.has_value() != buffered.has_value()) std::abort();
  if (got) {
    if (*got != buffered->body || got->size() > limit || stream.pos() != buffered->consumed) std::abort();
  } else if (got.error().message() != buffered.error().message()) {
    std::abort();
  }
  return 0;
}
