/*
 * Checks the framing functions, a four-byte little-endian length followed by the body, against a
 * scripted stream held in memory. The stream controls how finely the input is split and where it
 * fails, and records the reads and writes made on it, so the tests can judge both the result and
 * how it was reached. Reading is also compared with decode_frame, and writing with encode_frame,
 * which work on whole buffers.
 */
#include "network/framing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <deque>
#include <string>

namespace network {
namespace {

// The result is dereferenced unchecked, so the text passed in has to be valid hex.
base::Bytes hex(const std::string& h) { return *base::from_hex(h); }

// A stream that hands out its input in chunks of at most `chunk` bytes, then
// end of stream, and can be told to fail its n-th read or write.
class ScriptedStream : public p2p::Stream {
 public:
  explicit ScriptedStream(base::Bytes input, size_t chunk = SIZE_MAX) : input_(std::move(input)), chunk_(chunk) {}

  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override {
    ++reads;
    offered.push_back({pos_, buf.size()});
    // Reads are counted from 1, which lets 0 mean that no read fails. The failing read leaves the
    // position where it was.
    if (fail_read_at && reads == fail_read_at) co_return base::fail("connection reset");
    // The smallest of the room offered, the chunk size and what is left. With 7 bytes of input,
    // chunks of 3 and ample room, the reads return 3, 3, 1 and then 0, which stands for end of
    // stream.
    size_t n = std::min({buf.size(), chunk_, input_.size() - pos_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override {
    if (fail_writes) co_return base::fail("broken pipe");
    written.insert(written.end(), data.begin(), data.end());
    co_return base::Status{};
  }
  asio::awaitable<base::Status> close_write() override {
    closed = true;
    co_return base::Status{};
  }
  void reset() override {}

  size_t consumed() const { return pos_; }
  size_t reads = 0;
  // Each read: the bytes consumed before it, and the room it offered.
  std::vector<std::pair<size_t, size_t>> offered;
  size_t fail_read_at = 0;
  bool fail_writes = false;
  bool closed = false;
  base::Bytes written;

 private:
  base::Bytes input_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Each call has its own io_context. That works across calls on one stream because ScriptedStream
// completes every operation at once and keeps nothing tied to an executor.
template <class T>
T run_framed(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

TEST(ReadFramed, Table) {
  struct Case {
    const char* name;
    base::Bytes input;
    uint64_t limit;
    std::string body_hex;  // expected body, when short enough to spell out
    std::string error;     // or the error message
    std::error_code kind;
  } cases[] = {
      {"request at the limit", [] { auto b = hex("00000100"); b.resize(4 + 65536, 0x61); return b; }(),
       kMaxRequestBytes, "", "", {}},
      {"request above the limit", hex("01000100"), kMaxRequestBytes, "", "frame exceeds limit", FramingError::invalid_data},
      {"response of 64", [] { auto b = hex("40000000"); b.resize(4 + 64, 0x01); return b; }(), kMaxResponseBytes,
       "", "", {}},
      {"response of 65", hex("41000000"), kMaxResponseBytes, "", "frame exceeds limit", FramingError::invalid_data},
      {"empty body", hex("00000000"), kMaxResponseBytes, "", "", {}},
      {"little-endian length", [] { auto b = hex("00010000"); b.resize(4 + 256, 0x02); return b; }(), kMaxRequestBytes,
       "", "", {}},
      {"ACK", hex("0300000041434b"), kMaxResponseBytes, "41434b", "", {}},
      {"two bytes of length", hex("0300"), kMaxResponseBytes, "", "unexpected end of file", FramingError::unexpected_eof},
      {"part of the body", hex("0300000041"), kMaxResponseBytes, "", "unexpected end of file",
       FramingError::unexpected_eof},
      {"nothing", {}, kMaxResponseBytes, "", "unexpected end of file", FramingError::unexpected_eof},
  };
  for (const auto& c : cases) {
    // One byte at a time splits the length over four reads, three leaves its last byte for a
    // second read, and SIZE_MAX fills whatever room is offered. The outcome must be the same for
    // each.
    for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
      ScriptedStream s(c.input, chunk);
      auto r = run_framed(read_framed(s, c.limit));
      // The same input decoded from a buffer must give the same body or the same message, and on
      // success report the whole input as consumed.
      auto buffered = decode_frame(c.input, c.limit);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        // The expected body is the input past its four length bytes, so the long rows need not
        // spell it out.
        EXPECT_EQ(*r, base::Bytes(c.input.begin() + 4, c.input.end())) << c.name;
        if (!c.body_hex.empty()) {
          EXPECT_EQ(base::to_hex(*r), c.body_hex) << c.name;
        }
        ASSERT_TRUE(buffered) << c.name;
        EXPECT_EQ(buffered->body, *r) << c.name;
        EXPECT_EQ(buffered->consumed, c.input.size()) << c.name;
      } else {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        ASSERT_FALSE(buffered) << c.name;
        EXPECT_EQ(buffered.error().message(), c.error) << c.name;
      }
    }
  }
}

TEST(ReadFramed, StopsAtTheLengthWhenOverLimit) {
  // 01 00 01 00 is 65537, one more than the limit. The whole body is there to be taken, so the
  // count of consumed bytes shows whether the reader touched it.
  auto input = hex("01000100");
  input.resize(4 + 65537, 0);
  ScriptedStream s(input);
  EXPECT_FALSE(run_framed(read_framed(s, kMaxRequestBytes)));
  EXPECT_EQ(s.consumed(), 4u);  // the body is never read
}

// The length is the peer's word: the body's buffer grows with the bytes
// that came, whether they all come (in small pieces) or stop after the
// length, so a stream holds about what it was sent.
TEST(ReadFramed, TheBodyGrowsAsItsBytesCome) {
  struct Case {
    const char* name;
    size_t sent;  // of the 65536 bytes announced
    size_t piece;
  };
  const Case cases[] = {
      {"the whole body in pieces of 100", 65536, 100},
      {"the whole body at once", 65536, SIZE_MAX},
      {"the length and nothing more", 0, SIZE_MAX},
      {"the body cut short", 3000, 512},
  };
  for (const auto& c : cases) {
    auto input = hex("00000100");
    // A changing pattern, so that a piece lost, repeated or put in the wrong place while the
    // buffer grows would show in the comparison.
    for (size_t i = 0; i < c.sent; ++i) input.push_back(static_cast<uint8_t>(i * 7));
    ScriptedStream s(input, c.piece);
    auto r = run_framed(read_framed(s, kMaxRequestBytes));
    if (c.sent == 65536) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, base::Bytes(input.begin() + 4, input.end())) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), FramingError::unexpected_eof) << c.name;
    }
    for (auto [pos, room] : s.offered) {
      if (pos < 4) continue;  // the length itself
      size_t body_bytes = pos - 4;
      // A read may offer no more room than the body bytes already received, with 1024 as the
      // floor: up to 1024 after 0 bytes, up to 3000 after 3000. Reserving all 65536 announced
      // bytes up front would fail here at the first body read.
      EXPECT_LE(room, std::max<size_t>(1024, body_bytes)) << c.name << " after " << body_bytes << " bytes";
    }
  }
}

TEST(ReadFramed, LeavesTheRestOfTheStream) {
  // Two frames back to back. Only the body is returned, so a byte read past the first frame would
  // be lost to the second call; the first must stop after 4 + 1 bytes.
  ScriptedStream s(hex("0100000041" "0100000042"));
  EXPECT_EQ(*run_framed(read_framed(s, kMaxResponseBytes)), hex("41"));
  EXPECT_EQ(s.consumed(), 5u);
  EXPECT_EQ(*run_framed(read_framed(s, kMaxResponseBytes)), hex("42"));
}

TEST(ReadFramed, StreamErrorsPassThrough) {
  // With chunks of 2 the length takes two reads, so the failure comes either before any byte or
  // halfway through the length. In both cases the stream's own message must come out, not the
  // end-of-file one.
  for (size_t at : {1, 2}) {
    ScriptedStream s(hex("0300000041434b"), 2);
    s.fail_read_at = at;
    auto r = run_framed(read_framed(s, kMaxResponseBytes));
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().message(), "connection reset") << at;
  }
}

TEST(WriteFramed, WritesLengthAndBody) {
  struct Case {
    std::string body, wire;
  } cases[] = {
      {"41434b", "0300000041434b"},
      {"", "00000000"},
  };
  for (const auto& c : cases) {
    ScriptedStream s({});
    ASSERT_TRUE(run_framed(write_framed(s, hex(c.body))));
    EXPECT_EQ(base::to_hex(s.written), c.wire);
    // The buffered encoder must produce the same bytes as the stream writer.
    EXPECT_EQ(base::to_hex(encode_frame(hex(c.body))), c.wire);
    EXPECT_FALSE(s.closed);  // closing is the caller's step
  }
  // No limit on writing: a body the reader would refuse still goes out.
  ScriptedStream s({});
  ASSERT_TRUE(run_framed(write_framed(s, base::Bytes(65537, 0))));
  EXPECT_EQ(base::to_hex(base::ByteView(s.written).first(4)), "01000100");
  ScriptedStream broken({});
  broken.fail_writes = true;
  EXPECT_EQ(run_framed(write_framed(broken, hex("00"))).error().message(), "broken pipe");
}

TEST(Framing, RoundTrip) {
  ScriptedStream out({});
  base::Bytes body(1000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(run_framed(write_framed(out, body)));
  // At most 7 bytes a read, so the 1000-byte body needs at least 143 reads to be put back
  // together.
  ScriptedStream in(out.written, 7);
  EXPECT_EQ(*run_framed(read_framed(in, kMaxRequestBytes)), body);
}

}  // namespace
}  // namespace network
