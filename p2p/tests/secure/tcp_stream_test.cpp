// TcpStream over a loopback connection: every byte arrives once and in
// order and the end of the stream is seen, whether a read or a write finds
// the socket ready (taken at once) or would block (waited for), with reads
// that fill their buffer and reads that do not, and writes larger than the
// socket's buffers.
#include "p2p/tcp_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "async_test.hpp"

namespace p2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::run_async;

asio::awaitable<std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>>> connected_pair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto accept = [&]() -> asio::awaitable<asio::ip::tcp::socket> { co_return co_await acceptor.async_accept(asio::use_awaitable); };
  auto [dialed, accepted] = co_await (TcpStream::connect(acceptor.local_endpoint()) && accept());
  EXPECT_TRUE(dialed);
  co_return std::make_pair(std::move(*dialed), std::make_unique<TcpStream>(std::move(accepted)));
}

struct TransferCase {
  const char* name;
  size_t total, write_size, read_size;
};

class TcpTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TcpTransfer, EveryByteArrivesOnceInOrderThenTheEnd) {
  const TransferCase c = GetParam();
  base::Bytes sent(c.total);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  base::Bytes got;
  bool ended = false;
  run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto [a, b] = co_await connected_pair();
    auto write = [&]() -> asio::awaitable<void> {
      for (size_t at = 0; at < sent.size(); at += c.write_size) {
        EXPECT_TRUE(co_await a->write_all(std::span(sent).subspan(at, std::min(c.write_size, sent.size() - at))));
      }
      EXPECT_TRUE(co_await a->close_write());
    };
    auto read = [&]() -> asio::awaitable<void> {
      base::Bytes buf(c.read_size);
      for (;;) {
        auto n = co_await b->read_some(buf);
        EXPECT_TRUE(n) << (n ? "" : n.error().to_string());
        if (!n) break;
        if (*n == 0) {
          ended = true;
          break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    };
    co_await (write() && read());
  });
  EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size() << " bytes";
  EXPECT_TRUE(ended);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TcpTransfer,
    ::testing::Values(
        // Writes far larger than the socket's buffers: most wait for room.
        TransferCase{"one_large_write_large_reads", 16 << 20, 16 << 20, 1 << 20},
        TransferCase{"one_large_write_small_reads", 4 << 20, 4 << 20, 1000},
        // Small writes each taken at once; reads that fill their buffer
        // (the next is tried at once) and reads that drain the socket.
        TransferCase{"small_writes_exact_reads", 1 << 20, 4096, 4096},
        TransferCase{"small_writes_large_reads", 1 << 20, 700, 64 << 10},
        TransferCase{"nothing", 0, 1, 4096}),
    [](const auto& info) { return std::string(info.param.name); });

// A read that filled its buffer is followed by one that finds the socket
// empty, which must wait for what comes later instead of failing.
TEST(TcpStream, AReadAfterAFilledOneWaitsForMore) {
  run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto [a, b] = co_await connected_pair();
    base::Bytes first(100, 1), second(50, 2), buf(100);
    auto wrote = co_await a->write_all(first);
    CO_ASSERT_OK(wrote);
    auto filled = co_await read_exact(*b, buf);  // fills the buffer
    CO_ASSERT_OK(filled);
    auto later = [&]() -> asio::awaitable<void> {
      co_await testing::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(co_await a->write_all(second));
    };
    auto read = [&]() -> asio::awaitable<base::Result<size_t>> { co_return co_await b->read_some(buf); };
    auto n = co_await (read() && later());
    CO_ASSERT_OK(n);
    EXPECT_EQ(*n, second.size());
    EXPECT_TRUE(std::equal(second.begin(), second.end(), buf.begin()));
  });
}

}  // namespace
}  // namespace p2p
