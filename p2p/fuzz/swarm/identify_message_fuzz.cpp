// Identify messages as they arrive: a varint length prefix, then the
// protobuf. Neither the frame reader nor the decoder may read past the
// input, abort, or accept a frame over the size limit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "p2p/identify.hpp"

namespace {

// Hands out the fuzz input in small pieces, then end of stream.
class InputStream : public p2p::Stream {
 public:
  InputStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  boost::asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), size_ - pos_, size_t{7}});
    if (n) std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    co_return n;
  }
  boost::asio::awaitable<base::Status> write_all(std::span<const uint8_t>) override { co_return base::Status{}; }
  boost::asio::awaitable<base::Status> close_write() override { co_return base::Status{}; }
  void reset() override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The decoder alone on the whole input.
  auto direct = p2p::IdentifyMessage::decode(base::ByteView(data, size));
  if (direct) {
    // What decodes must encode and decode to the same fields.
    auto again = p2p::IdentifyMessage::decode(direct->encode());
    if (!again || again->protocols != direct->protocols || again->listen_addrs != direct->listen_addrs) std::abort();
  }
  // The framed path, as the swarm reads it from a stream.
  boost::asio::io_context io;
  InputStream stream(data, size);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto body = co_await p2p::read_length_prefixed(stream, p2p::kMaxIdentifyMessageSize);
        if (!body) co_return;
        if (body->size() > p2p::kMaxIdentifyMessageSize) std::abort();
        auto msg = p2p::IdentifyMessage::decode(*body);
        if (msg) {
          auto peer = p2p::PeerId::random();
          (void)p2p::Identify::check(*msg, peer, nullptr);
        }
      },
      boost::asio::detached);
  io.run();
  return 0;
}
