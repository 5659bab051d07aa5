#include "p2p/upgrade.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "p2p/connection.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/multistream.hpp"
#include "p2p/noise.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/tcp_stream.hpp"
#include "p2p/yamux.hpp"
#include "core/libp2p_log.hpp"
#include "p2p/error.hpp"

namespace p2p {
namespace {

// A connection's streams over TCP: Yamux inside the Noise session.
class YamuxConnectionSession : public MuxedConnection::Session {
 public:
  explicit YamuxConnectionSession(YamuxSession session) : session_(std::move(session)) {}
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> open_stream() override {
    co_return co_await session_.open_stream();
  }
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> accept_stream() override {
    co_return co_await session_.accept_stream();
  }
  asio::awaitable<void> close() override { co_await session_.close(); }
  void abort() override { session_.abort(); }
  bool is_open() const override { return session_.is_open(); }
  size_t stream_count() const override { return session_.stream_count(); }
  const base::Error* close_reason() const override { return session_.close_reason(); }

 private:
  YamuxSession session_;
};

}  // namespace

namespace {

// Resets the raw stream when the upgrade outlives its time, which makes
// whatever step is waiting on the peer fail. Until the first step is done the
// time is the first step's own, when shorter.
struct Deadline {
  explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  Stream* target = nullptr;
  bool fired = false;
};

class DeadlineGuard {
 public:
  DeadlineGuard(const asio::any_io_executor& ex, Stream* target, const UpgradeOptions& options)
      : d_(std::make_shared<Deadline>(ex)), end_(asio::steady_timer::clock_type::now() + options.timeout) {
    d_->target = target;
    auto first = options.first_step_timeout;
    first_ = first.count() > 0 && first < options.timeout;
    arm(first_ ? asio::steady_timer::clock_type::now() + first : end_);
  }
  // Runs before the stream chain can be destroyed by anyone else: nothing
  // else runs on this thread until the coroutine next suspends.
  ~DeadlineGuard() { disarm(); }
  // The first step is done: the rest of the whole upgrade's time is left.
  void first_step_done() {
    if (!first_ || d_->fired) return;
    first_ = false;
    arm(end_);
  }
  void disarm() {
    d_->target = nullptr;
    d_->timer.cancel();
  }
  bool fired() const { return d_->fired; }
  // Whether it fired in the first step.
  bool fired_first() const { return d_->fired && first_; }

 private:
  void arm(asio::steady_timer::time_point at) {
    d_->timer.expires_at(at);  // cancels an earlier wait, whose handler then does nothing
    d_->timer.async_wait([d = d_](boost::system::error_code ec) {
      if (ec || !d->target) return;
      d->fired = true;
      d->target->reset();
    });
  }

  std::shared_ptr<Deadline> d_;
  asio::steady_timer::time_point end_;
  bool first_ = false;
};

// Keeps the owner's watch informed, and blind to the stream once the upgrade
// is over (declared before anything that may own the stream, so it goes last).
class ProgressGuard {
 public:
  ProgressGuard(std::shared_ptr<UpgradeProgress> p, Stream* raw) : p_(std::move(p)) {
    if (p_) p_->begin(raw);
  }
  ~ProgressGuard() { end(); }
  void reached(UpgradeStep step) {
    if (p_) p_->reached(step);
  }
  void end() {
    if (p_) p_->end();
  }
  bool cut_off() const { return p_ && p_->was_cut_off(); }

 private:
  std::shared_ptr<UpgradeProgress> p_;
};

const std::string kNoise{kNoiseProtocol};
const std::string kYamux{kYamuxProtocol};

asio::awaitable<base::Result<std::string>> negotiate(Stream& s, ConnectionDirection dir, const std::string& proto) {
  std::array<std::string, 1> one{proto};
  if (dir == ConnectionDirection::outbound) co_return co_await multistream::select_outbound(s, one);
  co_return co_await multistream::select_inbound(s, one);
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> upgrade_stream(
    std::unique_ptr<Stream> raw, ConnectionDirection dir, const NoiseConfig& noise, std::optional<PeerId> expected,
    Multiaddr local_addr, Multiaddr remote_addr, UpgradeOptions options) {
  auto ex = co_await asio::this_coro::executor;
  ProgressGuard progress(options.progress, raw.get());
  DeadlineGuard deadline(ex, raw.get(), options);
  bool outbound = dir == ConnectionDirection::outbound;
  auto failed = [&](std::string step, base::Error e) {
    if (progress.cut_off()) {
      e = base::Error("connection upgrade given up: too many connections upgrading at once", std::move(e))
              .with_kind(Errc::limit);
    } else if (deadline.fired_first()) {
      e = base::Error(fmt::format("no security protocol agreed within {} ms", options.first_step_timeout.count()),
                      std::move(e))
              .with_kind(Errc::timeout);
    } else if (deadline.fired()) {
      e = base::Error(fmt::format("connection upgrade timed out after {} ms", options.timeout.count()), std::move(e))
              .with_kind(Errc::timeout);
    }
    e = std::move(e).context(fmt::format("{} upgrade with {} failed at {}", outbound ? "outbound" : "inbound",
                                         remote_addr.to_string(), step));
    kLog.debug("{}", e.to_string());
    return base::fail(std::move(e));
  };

  if (auto p = co_await negotiate(*raw, dir, kNoise); !p) co_return failed("security negotiation", std::move(p.error()));
  deadline.first_step_done();
  progress.reached(UpgradeStep::securing);
  // Not `outbound ? co_await a : co_await b`: g++ 12 destroys the result of
  // such a conditional twice (the session is freed while Yamux still uses it).
  base::Result<std::unique_ptr<NoiseSession>> session;
  if (outbound)
    session = co_await noise_handshake_outbound(std::move(raw), noise, std::move(expected));
  else
    session = co_await noise_handshake_inbound(std::move(raw), noise);
  if (!session) co_return failed("noise handshake", std::move(session.error()));
  progress.reached(UpgradeStep::multiplexing);
  if (auto p = co_await negotiate(**session, dir, kYamux); !p) {
    co_return failed("muxer negotiation", std::move(p.error()));
  }
  deadline.disarm();
  progress.end();
  if (deadline.fired() || progress.cut_off()) co_return failed("muxer negotiation", base::Error("connection reset"));
  PeerId peer = (*session)->remote_peer();
  PublicKey key = (*session)->remote_public_key();
  auto yamux = YamuxSession::start(ex, std::move(*session), outbound ? YamuxRole::client : YamuxRole::server,
                                   options.yamux);
  kLog.debug("connection {} {} upgraded", outbound ? "to" : "from", peer);
  co_return std::make_shared<MuxedConnection>(
      MuxedConnection::Endpoints{dir, std::move(peer), std::move(key), std::move(local_addr), std::move(remote_addr)},
      std::make_shared<YamuxConnectionSession>(std::move(yamux)));
}

asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> upgrade_outbound(std::unique_ptr<TcpStream> socket,
                                                                                 const NoiseConfig& noise,
                                                                                 std::optional<PeerId> expected,
                                                                                 UpgradeOptions options) {
  auto local = socket->local_addr();
  auto remote = socket->remote_addr();
  co_return co_await upgrade_stream(std::move(socket), ConnectionDirection::outbound, noise, std::move(expected),
                                    std::move(local), std::move(remote), options);
}

asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> upgrade_inbound(std::unique_ptr<TcpStream> socket,
                                                                                const NoiseConfig& noise,
                                                                                UpgradeOptions options) {
  auto local = socket->local_addr();
  auto remote = socket->remote_addr();
  co_return co_await upgrade_stream(std::move(socket), ConnectionDirection::inbound, noise, std::nullopt,
                                    std::move(local), std::move(remote), options);
}

}  // namespace p2p
