/*
 * Turns partial reads and scattered buffers into whole transfers: one helper joins several parts
 * into a single write, the other loops until a buffer is full.
 */
#include "p2p/stream.hpp"

#include "base/hex.hpp"

namespace p2p {

asio::awaitable<base::Status> Stream::write_all_parts(std::span<const std::span<const uint8_t>> parts) {
  if (parts.size() == 1) co_return co_await write_all(parts.front());
  base::Bytes joined;
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  joined.reserve(total);
  for (const auto& p : parts) joined.insert(joined.end(), p.begin(), p.end());
  co_return co_await write_all(joined);
}

asio::awaitable<base::Status> read_exact(Stream& s, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(done));
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A zero-byte read counts as the end; without this check the loop would spin with `done`
    // unchanged.
    if (*n == 0) co_return base::fail("unexpected end of stream");
    done += *n;
  }
  co_return base::Status{};
}

}  // namespace p2p
