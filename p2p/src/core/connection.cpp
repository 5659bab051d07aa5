#include "p2p/connection.hpp"

#include <atomic>

namespace p2p {
namespace {
std::atomic<uint64_t> next_connection_id{1};
}  // namespace

MuxedConnection::MuxedConnection(Endpoints endpoints, std::shared_ptr<Session> session)
    : id_(next_connection_id++), endpoints_(std::move(endpoints)), session_(std::move(session)) {}

MuxedConnection::~MuxedConnection() {
  if (session_) session_->abort();
}

// The coroutines hold the session themselves: the swarm may drop its last
// handle to the connection while one of them waits.
asio::awaitable<base::Result<std::unique_ptr<Stream>>> MuxedConnection::open_stream() {
  auto keep = session_;
  co_return co_await keep->open_stream();
}

asio::awaitable<base::Result<std::unique_ptr<Stream>>> MuxedConnection::accept_stream() {
  auto keep = session_;
  co_return co_await keep->accept_stream();
}

asio::awaitable<void> MuxedConnection::close() {
  auto keep = session_;
  co_await keep->close();
}

void MuxedConnection::abort() { session_->abort(); }

}  // namespace p2p
