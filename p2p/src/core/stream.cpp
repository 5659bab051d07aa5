#include "p2p/stream.hpp"

namespace p2p {

asio::awaitable<base::Status> read_exact(Stream& s, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(done));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return base::fail("unexpected end of stream");
    done += *n;
  }
  co_return base::Status{};
}

}  // namespace p2p
