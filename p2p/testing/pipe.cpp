#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "base/hex.hpp"
#include "p2p/testing/pipe.hpp"
#include "core/signal.hpp"

namespace p2p::testing {
namespace {

// memcpy with a null pointer is undefined even for no bytes, and an empty
// ring has none.
void copy_bytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n > 0) std::memcpy(to, from, n);
}

// One direction of the pipe: a ring of bytes, grown as the writer needs up
// to the capacity and then reused, the way a socket's buffer is. A buffer
// allocated per write would put the allocator (fresh pages of each large
// write, faulted in) into every benchmark and test that runs over the pipe.
struct Channel {
  explicit Channel(const asio::any_io_executor& ex, size_t cap) : signal(ex), capacity(cap) {}
  detail::Signal signal;
  std::vector<uint8_t> ring;
  size_t head = 0;  // read position in ring
  size_t size = 0;  // bytes buffered
  size_t capacity;
  bool write_closed = false;
  bool reset = false;

  // Room for `need` bytes in all, the buffered ones kept in order.
  void reserve(size_t need) {
    if (need <= ring.size()) return;
    std::vector<uint8_t> bigger(std::min(capacity, std::max({need, 2 * ring.size(), size_t{4096}})));
    size_t first = std::min(size, ring.size() - head);
    copy_bytes(bigger.data(), ring.data() + head, first);
    copy_bytes(bigger.data() + first, ring.data(), size - first);
    ring = std::move(bigger);
    head = 0;
  }
  void put(std::span<const uint8_t> data) {
    if (data.empty()) return;
    reserve(size + data.size());
    size_t at = (head + size) % ring.size();
    size_t first = std::min(data.size(), ring.size() - at);
    copy_bytes(ring.data() + at, data.data(), first);
    copy_bytes(ring.data(), data.data() + first, data.size() - first);
    size += data.size();
  }
  size_t take(std::span<uint8_t> buf) {
    size_t n = std::min(buf.size(), size);
    size_t first = std::min(n, ring.size() - head);
    copy_bytes(buf.data(), ring.data() + head, first);
    copy_bytes(buf.data() + first, ring.data(), n - first);
    head = ring.empty() ? 0 : (head + n) % ring.size();
    size -= n;
    return n;
  }
};

class PipeStream : public Stream {
 public:
  PipeStream(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeStream() override { reset(); }

  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto& c = *in_;
    while (c.size == 0 && !c.write_closed && !c.reset) co_await c.signal.wait();
    if (c.reset) co_return base::fail("connection reset");
    size_t done = c.take(buf);
    c.signal.notify();
    co_return done;
  }

  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      auto& c = *out_;
      while (c.size >= c.capacity && !c.reset) co_await c.signal.wait();
      if (c.reset) co_return base::fail("connection reset");
      if (c.write_closed) co_return base::fail("write after close");
      size_t n = std::min(data.size(), c.capacity - c.size);
      c.put(data.first(n));
      data = data.subspan(n);
      c.signal.notify();
    }
    co_return base::Status{};
  }

  asio::awaitable<base::Status> close_write() override {
    if (out_->reset) co_return base::fail("connection reset");
    out_->write_closed = true;
    out_->signal.notify();
    co_return base::Status{};
  }

  void reset() override {
    for (auto* c : {in_.get(), out_.get()}) {
      c->reset = true;
      c->size = 0;
      c->head = 0;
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
  return {std::make_unique<PipeStream>(ba, ab), std::make_unique<PipeStream>(ab, ba)};
}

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
  size_t n = std::min({buf.size(), script_.size(), piece_});
  std::copy_n(script_.begin(), n, buf.begin());
  script_ = script_.subspan(n);
  co_return n;
}

asio::awaitable<base::Status> ScriptedStream::write_all(std::span<const uint8_t> data) {
  if (reset_) co_return base::fail("connection reset");
  // Bounded: a fuzzed session may answer a lot.
  if (written.size() < (1u << 20)) written.insert(written.end(), data.begin(), data.end());
  co_return base::Status{};
}

asio::awaitable<base::Status> ScriptedStream::close_write() {
  if (reset_) co_return base::fail("connection reset");
  co_return base::Status{};
}

}  // namespace p2p::testing
