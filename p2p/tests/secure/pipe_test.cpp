// The in-memory pipe the stack's tests run over: every byte arrives once and
// in order, whatever the capacity, the writes' sizes and the reads' sizes, as
// the buffer fills, wraps around its end and grows.
#include "p2p/testing/pipe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include "async_test.hpp"

namespace p2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::run_async;

struct PipeCase {
  const char* name;
  size_t capacity, total, write_size, read_size;
};

class PipeOrder : public ::testing::TestWithParam<PipeCase> {};

TEST_P(PipeOrder, EveryByteArrivesOnceInOrder) {
  const PipeCase c = GetParam();
  base::Bytes sent(c.total);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  base::Bytes got;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = p2p::testing::make_pipe(ex, c.capacity);
    auto write = [&]() -> asio::awaitable<void> {
      for (size_t at = 0; at < sent.size(); at += c.write_size) {
        auto st = co_await a->write_all(std::span(sent).subspan(at, std::min(c.write_size, sent.size() - at)));
        EXPECT_TRUE(st);
      }
      EXPECT_TRUE(co_await a->close_write());
    };
    auto read = [&]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(c.read_size);
      for (;;) {
        auto n = co_await b->read_some(buf);
        if (!n || *n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    };
    co_await (write() && read());
  });
  EXPECT_EQ(got, sent);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PipeOrder,
    ::testing::Values(
        // Writes larger than the capacity wait for the reader part-way.
        PipeCase{"writes_beyond_capacity", 1000, 50'000, 2500, 333},
        // Reads smaller than writes leave data that wraps around the end.
        PipeCase{"reads_smaller_than_writes", 4096, 100'000, 1500, 700},
        // One byte at a time through a buffer of three.
        PipeCase{"tiny_capacity", 3, 2000, 1, 2},
        // A buffer that grows while data sits across its end.
        PipeCase{"growth_while_wrapped", 1 << 20, 3 << 20, 70'000, 50'000}),
    [](const ::testing::TestParamInfo<PipeCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace p2p
