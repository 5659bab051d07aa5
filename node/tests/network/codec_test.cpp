/*
 * Checks the codec over an in-memory pipe: one end is written with raw frames or through
 * PellumCodec, and the other is read back through the codec or as plain bytes. Each step is a
 * coroutine that run() drives to its end before the next begins, so a write has to complete with
 * nobody reading yet.
 */
#include "network/codec.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>

#include "network/framing.hpp"
#include "p2p/testing/pipe.hpp"

namespace network {
namespace {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  // A context that ran out of work stays stopped; without the restart a second call would run
  // nothing and f.get() would wait forever.
  io.restart();
  io.run();
  return f.get();
}

// The announced length and the bytes that follow are separate, so a header can promise more than
// is sent. 65537 becomes 01 00 01 00, lowest byte first.
base::Bytes frame(uint32_t len, size_t body) {
  base::Bytes b{static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len >> 16),
                static_cast<uint8_t>(len >> 24)};
  b.resize(4 + body, 'x');
  return b;
}

// Each direction has its own limit, checked on the length before the body
// is read: a request may be 64 KiB, a response 64 bytes.
TEST(PellumCodec, ReadsUpToEachDirectionsLimit) {
  struct Case {
    bool request;
    uint32_t len;
    bool ok;
  };
  const Case cases[] = {
      {true, 65536, true}, {true, 65537, false}, {true, 0, true},
      {false, 64, true},   {false, 65, false},   {false, 3, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [a, b] = p2p::testing::make_pipe(io.get_executor(), 1 << 20);
    PellumCodec codec;
    // A refused frame is sent as its header alone, so the limit error can only come from the
    // length; a reader that went for the body first would report end of file.
    auto out = c.ok ? frame(c.len, c.len) : frame(c.len, 0);
    run(io, [&]() -> asio::awaitable<int> {
      co_await a->write_all(out);
      co_await a->close_write();
      co_return 0;
    }());
    auto got = run(io, [&]() -> asio::awaitable<base::Result<base::Bytes>> {
      if (c.request) co_return co_await codec.read_request(kBilateralProtocolId, *b);
      co_return co_await codec.read_response("/any/other", *b);
    }());
    SCOPED_TRACE(testing::Message() << (c.request ? "request " : "response ") << c.len);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->size(), c.len);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "frame exceeds limit");
      EXPECT_EQ(got.error().root_kind(), FramingError::invalid_data);
    }
  }
}

TEST(PellumCodec, WritesOneFrameAndLeavesTheStreamOpen) {
  asio::io_context io;
  auto [a, b] = p2p::testing::make_pipe(io.get_executor());
  PellumCodec codec;
  const base::Bytes ack{'A', 'C', 'K'};
  auto st = run(io, codec.write_response(kBilateralProtocolId, *a, ack));
  ASSERT_TRUE(st);
  base::Bytes wire(7);
  ASSERT_TRUE(run(io, p2p::read_exact(*b, wire)));
  EXPECT_EQ(base::to_hex(wire), "0300000041434b");
  // Still writable: closing is the framework's step.
  ASSERT_TRUE(run(io, codec.write_request(kBilateralProtocolId, *a, base::Bytes{})));
  base::Bytes empty(4);
  ASSERT_TRUE(run(io, p2p::read_exact(*b, empty)));
  EXPECT_EQ(base::to_hex(empty), "00000000");
}

}  // namespace
}  // namespace network
