/*
 * Provides in-memory streams for tests. make_pipe joins two ends through a pair of bounded
 * channels, one per direction, and each end waits on a channel's signal for data or room.
 * FailingStream passes calls to an inner stream until a set count and then fails them, while
 * ScriptedStream reads from fixed bytes and records what is written.
 */
#include <algorithm>
#include <deque>

#include "p2p/testing/pipe.hpp"
#include "secure/signal.hpp"

namespace p2p::testing {
namespace {

// One direction of the pipe.
struct Channel {
  explicit Channel(const asio::any_io_executor& ex, size_t cap) : signal(ex), capacity(cap) {}
  // Shared by the reader and the writer, so both recheck their condition in a loop after waking.
  detail::Signal signal;
  std::deque<uint8_t> data;
  size_t capacity;
  bool write_closed = false;
  bool reset = false;
};

class PipeStream : public Stream {
 public:
  PipeStream(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out) : in_(std::move(in)), out_(std::move(out)) {}
  // Dropping one end also discards bytes the other has not read; keep it alive until they are.
  ~PipeStream() override { reset(); }

  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    while (in_->data.empty() && !in_->write_closed && !in_->reset) co_await in_->signal.wait();
    if (in_->reset) co_return base::fail("connection reset");
    // Zero only when the writer has closed and everything is drained, which tells the caller the
    // stream has ended.
    size_t n = std::min(buf.size(), in_->data.size());
    std::copy_n(in_->data.begin(), n, buf.begin());
    in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(n));
    // Wakes a writer waiting for room.
    in_->signal.notify();
    co_return n;
  }

  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      while (out_->data.size() >= out_->capacity && !out_->reset) co_await out_->signal.wait();
      if (out_->reset) co_return base::fail("connection reset");
      if (out_->write_closed) co_return base::fail("write after close");
      // The wait above ended with size below capacity, so this cannot wrap. With capacity 4 and 3
      // bytes held, a write of 5 puts in 1, then waits for the reader before adding more.
      size_t n = std::min(data.size(), out_->capacity - out_->data.size());
      out_->data.insert(out_->data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      out_->signal.notify();
    }
    co_return base::Status{};
  }

  asio::awaitable<base::Status> close_write() override {
    if (out_->reset) co_return base::fail("connection reset");
    // Bytes already queued stay readable; the reader sees the end after them.
    out_->write_closed = true;
    out_->signal.notify();
    co_return base::Status{};
  }

  void reset() override {
    // Both directions go, so waiting reads and writes at either end wake and fail.
    for (auto* c : {in_.get(), out_.get()}) {
      c->reset = true;
      c->data.clear();
      c->signal.notify();
    }
  }

 private:
  std::shared_ptr<Channel> in_;
  std::shared_ptr<Channel> out_;
};

}  // namespace

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> make_pipe(const asio::any_io_executor& ex,
                                                                      size_t capacity) {
  auto ab = std::make_shared<Channel>(ex, capacity);
  auto ba = std::make_shared<Channel>(ex, capacity);
  // Crossed: what the first end writes to ab the second reads, and the reverse for ba.
  return {std::make_unique<PipeStream>(ba, ab), std::make_unique<PipeStream>(ab, ba)};
}

// Reads, writes and closes share the count. From a count of 0, fail_at_ 2 lets two calls through
// and fails the third and later ones.
bool FailingStream::fail_now() { return count_++ >= fail_at_; }

asio::awaitable<base::Result<size_t>> FailingStream::read_some(std::span<uint8_t> buf) {
  if (fail_now()) co_return base::fail("injected failure");
  co_return co_await inner_->read_some(buf);
}

asio::awaitable<base::Status> FailingStream::write_all(std::span<const uint8_t> data) {
  if (fail_now()) co_return base::fail("injected failure");
  co_return co_await inner_->write_all(data);
}

asio::awaitable<base::Status> FailingStream::close_write() {
  if (fail_now()) co_return base::fail("injected failure");
  co_return co_await inner_->close_write();
}

asio::awaitable<base::Result<size_t>> ScriptedStream::read_some(std::span<uint8_t> buf) {
  if (reset_) co_return base::fail("connection reset");
  // At most piece_ bytes a call: 7 script bytes with piece_ 3 and a large buffer come as 3, 3, 1,
  // then 0 for the end.
  size_t n = std::min({buf.size(), script_.size(), piece_});
  std::copy_n(script_.begin(), n, buf.begin());
  script_ = script_.subspan(n);
  co_return n;
}

asio::awaitable<base::Status> ScriptedStream::write_all(std::span<const uint8_t> data) {
  if (reset_) co_return base::fail("connection reset");
  // Bounded: a fuzzed session may answer a lot.
  if (written.size() < (1u << 20)) written.insert(written.end(), data.begin(), data.end());
  // Bytes past the bound are dropped but still reported as written.
  co_return base::Status{};
}

asio::awaitable<base::Status> ScriptedStream::close_write() {
  if (reset_) co_return base::fail("connection reset");
  co_return base::Status{};
}

}  // namespace p2p::testing
