// In-memory streams for tests: a connected pair, and failure injection.
//
// make_pipe() gives two ends of a duplex byte pipe; what one end writes the
// other reads. Each direction holds at most `capacity` bytes, so a writer
// waits for its reader as on a real socket (flow control bugs deadlock here
// as they would over TCP). FailingStream wraps a stream and fails on its n-th
// operation, the way a connection drops at an arbitrary point.
//
//   auto [a, b] = p2p::testing::make_pipe(io.get_executor());
//   auto flaky = std::make_unique<p2p::testing::FailingStream>(std::move(a), 3);
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "p2p/stream.hpp"

namespace p2p::testing {

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> make_pipe(const asio::any_io_executor& ex,
                                                                      size_t capacity = 64 * 1024);

class FailingStream : public Stream {
 public:
  // Operations (reads, writes, close_write) numbered from 0; the
  // `fail_at`-th and all later ones fail with "injected failure".
  FailingStream(std::unique_ptr<Stream> inner, size_t fail_at) : inner_(std::move(inner)), fail_at_(fail_at) {}

  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override;
  asio::awaitable<base::Status> close_write() override;
  void reset() override { inner_->reset(); }

  size_t operations() const { return count_; }

 private:
  bool fail_now();
  std::unique_ptr<Stream> inner_;
  size_t fail_at_;
  size_t count_ = 0;
};

// A remote that says exactly `script`: reads return it in pieces of at
// most `piece` bytes, then end of stream; writes are kept in `written`.
class ScriptedStream : public Stream {
 public:
  explicit ScriptedStream(std::span<const uint8_t> script, size_t piece = SIZE_MAX)
      : script_(script), piece_(piece == 0 ? 1 : piece) {}

  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override;
  asio::awaitable<base::Status> close_write() override;
  void reset() override { reset_ = true; }

  std::vector<uint8_t> written;

 private:
  std::span<const uint8_t> script_;
  size_t piece_;
  bool reset_ = false;
};

}  // namespace p2p::testing
