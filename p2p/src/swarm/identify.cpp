#include "p2p/identify.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <unordered_map>

#include "base/log.hpp"
#include "core/deadline.hpp"
#include "p2p/peer_record.hpp"
#include "protocols.hpp"
#include "core/libp2p_log.hpp"
#include "p2p/error.hpp"

namespace p2p {

namespace {
// What the remote may still send on an identify stream once the message is
// through; anything beyond this is not an identify peer winding down.
constexpr size_t kMaxTrailingBytes = 4096;
}

struct Identify::State {
  IdentifyConfig config;
  EventSink<IdentifyEvent> sink;
  Swarm* swarm = nullptr;
  asio::any_io_executor ex;
  std::map<ConnectionId, ConnectionPtr> conns;
  // The latest info per connected peer; dropped with the peer's last connection.
  std::unordered_map<PeerId, IdentifyInfo> infos;
  // Our sealed peer record and the addresses it states; sealed again when
  // the listen addresses move on.
  std::optional<base::Bytes> own_record;
  std::vector<Multiaddr> own_record_addrs;
  uint64_t own_record_seq = 0;

  // The pushes of each connected peer (IdentifyConfig::push_burst): a
  // bucket of `push_burst` that refills by one each `push_interval`, and
  // whether a push is being handled. Dropped with the peer's last connection.
  struct PushGate {
    bool handling = false;
    double tokens = 0;
    std::chrono::steady_clock::time_point filled;
  };
  std::unordered_map<PeerId, PushGate> push_gates;

  // Whether a push of `peer` arriving now is handled; if so it counts.
  bool admit_push(const PeerId& peer) {
    auto now = std::chrono::steady_clock::now();
    auto [it, fresh] = push_gates.try_emplace(peer);
    auto& g = it->second;
    auto burst = static_cast<double>(config.push_burst);
    if (fresh) {
      g.tokens = burst;
    } else if (config.push_interval.count() > 0) {
      std::chrono::duration<double> since = now - g.filled;
      g.tokens = std::min(burst, g.tokens + since / config.push_interval);
    }
    g.filled = now;
    if (g.handling || g.tokens < 1) return false;
    g.tokens -= 1;
    g.handling = true;
    return true;
  }
  void push_done(const PeerId& peer) {
    if (auto it = push_gates.find(peer); it != push_gates.end()) it->second.handling = false;
  }
};

Identify::Identify(IdentifyConfig config, EventSink<IdentifyEvent> sink) : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->sink = std::move(sink);
}

std::vector<std::string> Identify::protocols() const {
  return {std::string(kIdentifyProtocol), std::string(kIdentifyPushProtocol)};
}

void Identify::on_registered(Swarm& swarm) {
  state_->swarm = &swarm;
  state_->ex = swarm.executor();
}

IdentifyMessage Identify::local_message(const ConnectionPtr& conn) const {
  IdentifyMessage m;
  m.protocol_version = state_->config.protocol_version;
  m.agent_version = state_->config.agent_version;
  if (state_->swarm) {
    m.public_key = state_->swarm->keypair().public_key().to_protobuf();
    for (const auto& a : state_->swarm->listen_addresses()) m.listen_addrs.push_back(a.to_bytes());
    m.protocols = state_->swarm->supported_protocols();
    m.signed_peer_record = local_peer_record();
  }
  if (conn) m.observed_addr = conn->endpoint().remote_address().to_bytes();
  return m;
}

base::Bytes Identify::local_peer_record() const {
  auto& st = *state_;
  if (!st.swarm) return {};
  auto addrs = st.swarm->listen_addresses();
  if (st.own_record && addrs == st.own_record_addrs) return *st.own_record;
  // The seq is the time of sealing in microseconds, so a record sealed after
  // a restart still outranks the ones peers hold from before; never below
  // the last one, should the clock step back.
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  st.own_record_seq = std::max<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(now, 0)), st.own_record_seq + 1);
  PeerRecord rec{st.swarm->local_peer_id(), st.own_record_seq, addrs};
  st.own_record = rec.seal(st.swarm->keypair());
  st.own_record_addrs = std::move(addrs);
  return *st.own_record;
}

base::Result<IdentifyInfo> Identify::check(const IdentifyMessage& msg, const PeerId& peer,
                                           const IdentifyInfo* previous) {
  std::optional<PublicKey> key;
  if (msg.public_key) {
    auto pk = PublicKey::from_protobuf(*msg.public_key);
    if (!pk) return base::fail("identify: the public key does not decode", std::move(pk.error()));
    key = std::move(*pk);
  } else if (previous) {
    key = previous->public_key;
  } else {
    key = peer.public_key();
  }
  if (!key) return std::unexpected(base::Error("identify: no public key").with_kind(Errc::invalid));
  // What a peer says about itself counts only if it is the key it proved
  // in the handshake.
  if (!peer.matches(*key))
    return std::unexpected(base::Error(fmt::format("identify: the public key does not belong to peer {}", peer))
                               .with_kind(Errc::peer_mismatch));

  IdentifyInfo info{*key, {}, {}, {}, {}, {}, {}};
  if (previous) info = *previous;
  info.public_key = *key;
  if (msg.protocol_version) info.protocol_version = *msg.protocol_version;
  if (msg.agent_version) info.agent_version = *msg.agent_version;
  if (!msg.listen_addrs.empty() || !previous) {
    info.listen_addrs.clear();
    for (const auto& b : msg.listen_addrs) {
      auto a = Multiaddr::from_bytes(b);
      if (a) info.listen_addrs.push_back(std::move(*a));
    }
  }
  if (!msg.protocols.empty() || !previous) info.protocols = msg.protocols;
  if (msg.observed_addr) {
    auto a = Multiaddr::from_bytes(*msg.observed_addr);
    info.observed_addr = a ? std::optional<Multiaddr>(std::move(*a)) : std::nullopt;
  }
  if (msg.signed_peer_record) {
    // A record is passed on to others as this peer's word, so it must be
    // signed by this peer's key and name this peer; a record of some other
    // peer relayed here, or a broken one, is not taken.
    auto rec = PeerRecord::open(*msg.signed_peer_record);
    if (!rec) {
      kLog.debug("identify from {}: signed peer record dropped: {}", peer, rec.error().to_string());
    } else if (rec->peer_id != peer) {
      kLog.debug("identify from {}: signed peer record dropped: it is the record of {}", peer, rec->peer_id);
    } else {
      info.signed_peer_record = *msg.signed_peer_record;
    }
  }
  return info;
}

namespace {

asio::awaitable<base::Result<IdentifyMessage>> read_identify(const asio::any_io_executor& ex, Stream& s,
                                                             std::chrono::milliseconds timeout) {
  base::Result<base::Bytes> body;
  bool timed_out = false;
  {
    detail::Deadline d(ex, timeout, [&s] { s.reset(); });
    body = co_await read_length_prefixed(s, kMaxIdentifyMessageSize);
    timed_out = d.fired();
  }
  if (timed_out) co_return std::unexpected(base::Error("identify: timed out").with_kind(Errc::timeout));
  if (!body) co_return base::fail("identify: cannot read the message", std::move(body.error()));
  auto msg = IdentifyMessage::decode(*body);
  if (!msg) co_return std::unexpected(std::move(msg.error()));
  co_return std::move(*msg);
}

asio::awaitable<base::Status> write_identify(const asio::any_io_executor& ex, Stream& s, const IdentifyMessage& m,
                                             std::chrono::milliseconds timeout) {
  detail::Deadline d(ex, timeout, [&s] { s.reset(); });
  auto body = m.encode();
  auto st = co_await write_length_prefixed(s, body);
  if (st) st = co_await s.close_write();
  if (!st) co_return base::fail(d.fired() ? "identify: timed out" : "identify: cannot send", std::move(st.error()));
  co_return base::Status{};
}

// Ends an identify stream once the message is through: our side is closed
// and the remote's end awaited (within `timeout`) before the stream is
// dropped. Dropping a yamux stream the remote still holds open resets it,
// and a reset that lands together with the message loses the message on
// peers that buffer it: js-libp2p's multistream dialer reads our protocol
// answer and the message in one go, then hands the surplus back to a stream
// that, reset by then, refuses it, and the identify fails.
asio::awaitable<void> finish_stream(const asio::any_io_executor& ex, Stream& s, std::chrono::milliseconds timeout) {
  detail::Deadline d(ex, timeout, [&s] { s.reset(); });
  if (auto st = co_await s.close_write(); !st) co_return;
  std::array<uint8_t, 512> scratch{};
  size_t trailing = 0;
  for (;;) {
    auto n = co_await s.read_some(scratch);
    if (!n || *n == 0) co_return;
    trailing += *n;
    if (trailing > kMaxTrailingBytes) {
      kLog.debug("identify: {} unexpected bytes after the message, resetting the stream", trailing);
      co_return;
    }
  }
}

// The same, in the background: what was received or sent is acted on
// without waiting for the remote to wind down.
void finish_in_background(const asio::any_io_executor& ex, std::unique_ptr<Stream> s,
                          std::chrono::milliseconds timeout) {
  asio::co_spawn(
      ex,
      [ex, s = std::move(s), timeout]() -> asio::awaitable<void> { co_await finish_stream(ex, *s, timeout); },
      asio::detached);
}

// Sends our message on `s` and tells `sink` how it went: `Done` once it is
// through (the stream then winds down in the background), IdentifyError when
// it is not.
template <class Done>
asio::awaitable<void> send_and_report(const asio::any_io_executor& ex, std::chrono::milliseconds timeout,
                                      const EventSink<IdentifyEvent>& sink, const ConnectionPtr& conn,
                                      std::unique_ptr<Stream> s, const IdentifyMessage& msg) {
  auto r = co_await write_identify(ex, *s, msg, timeout);
  if (r) finish_in_background(ex, std::move(s), timeout);
  s.reset();
  if (!r) {
    IdentifyError failed{conn->id(), conn->peer_id(), std::move(r.error())};
    co_await sink(std::move(failed));
    co_return;
  }
  Done done{conn->id(), conn->peer_id()};
  co_await sink(std::move(done));
}

}  // namespace

void Identify::on_connection_established(const ConnectionPtr& conn) {
  auto st = state_;
  st->conns[conn->id()] = conn;
  asio::co_spawn(
      st->ex,
      [st, conn]() -> asio::awaitable<void> {
        auto protos = detail::one_protocol(kIdentifyProtocol);
        StreamOptions opts;
        opts.negotiation_timeout = st->config.timeout;
        auto opened = co_await conn->open_stream(std::move(protos), opts);
        if (!opened) {
          if (!conn->is_closed()) {
            IdentifyError ev_{conn->id(), conn->peer_id(), std::move(opened.error())};
            co_await st->sink(std::move(ev_));
          }
          co_return;
        }
        auto msg = co_await read_identify(st->ex, *opened->stream, st->config.timeout);
        if (msg) finish_in_background(st->ex, std::move(opened->stream), st->config.timeout);
        opened->stream.reset();
        base::Result<IdentifyInfo> info =
            msg ? check(*msg, conn->peer_id(), nullptr) : base::Result<IdentifyInfo>(std::unexpected(msg.error()));
        if (!info) {
          kLog.debug("identify from {} refused: {}", conn->peer_id(), info.error().to_string());
          {
            IdentifyError ev_{conn->id(), conn->peer_id(), std::move(info.error())};
            co_await st->sink(std::move(ev_));
          }
          co_return;
        }
        if (conn->is_closed()) co_return;
        st->infos.insert_or_assign(conn->peer_id(), *info);
        if (st->swarm)
          for (const auto& a : info->listen_addrs) st->swarm->address_book().add(conn->peer_id(), a);
        {
          IdentifyReceived ev_{conn->id(), conn->peer_id(), std::move(*info)};
          co_await st->sink(std::move(ev_));
        }
      },
      asio::detached);
}

void Identify::on_connection_closed(const ConnectionPtr& conn) {
  state_->conns.erase(conn->id());
  if (state_->swarm && !state_->swarm->is_connected(conn->peer_id())) {
    state_->infos.erase(conn->peer_id());
    state_->push_gates.erase(conn->peer_id());
  }
}

void Identify::on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) {
  auto st = state_;
  if (stream.protocol == kIdentifyProtocol) {
    auto msg = local_message(conn);
    asio::co_spawn(
        st->ex,
        [st, conn, msg = std::move(msg), s = std::move(stream.stream)]() mutable -> asio::awaitable<void> {
          co_await send_and_report<IdentifySent>(st->ex, st->config.timeout, st->sink, conn, std::move(s), msg);
        },
        asio::detached);
    return;
  }
  // A push: the remote tells us what changed.
  if (!st->admit_push(conn->peer_id())) {
    kLog.debug("identify: push from {} reset: one is being handled, or it pushes more often than we take", conn->peer_id());
    stream.stream->reset();
    return;
  }
  asio::co_spawn(
      st->ex,
      [st, conn, s = std::move(stream.stream)]() mutable -> asio::awaitable<void> {
        struct Done {
          State& st;
          PeerId peer;
          ~Done() { st.push_done(peer); }
        } done{*st, conn->peer_id()};
        auto msg = co_await read_identify(st->ex, *s, st->config.timeout);
        if (msg) finish_in_background(st->ex, std::move(s), st->config.timeout);
        s.reset();
        if (conn->is_closed()) co_return;
        auto prev = st->infos.find(conn->peer_id());
        base::Result<IdentifyInfo> info =
            msg ? check(*msg, conn->peer_id(), prev == st->infos.end() ? nullptr : &prev->second)
                : base::Result<IdentifyInfo>(std::unexpected(msg.error()));
        if (!info) {
          {
            IdentifyError ev_{conn->id(), conn->peer_id(), std::move(info.error())};
            co_await st->sink(std::move(ev_));
          }
          co_return;
        }
        st->infos.insert_or_assign(conn->peer_id(), *info);
        if (st->swarm)
          for (const auto& a : info->listen_addrs) st->swarm->address_book().add(conn->peer_id(), a);
        {
          IdentifyReceived ev_{conn->id(), conn->peer_id(), std::move(*info)};
          co_await st->sink(std::move(ev_));
        }
      },
      asio::detached);
}

void Identify::on_listen_addrs_changed() {
  if (state_->config.push_listen_addr_updates) push_all();
}

void Identify::push_all() {
  auto st = state_;
  for (const auto& [id, conn] : st->conns) {
    auto msg = local_message(conn);
    asio::co_spawn(
        st->ex,
        [st, conn, msg = std::move(msg)]() -> asio::awaitable<void> {
          auto protos = detail::one_protocol(kIdentifyPushProtocol);
          StreamOptions opts;
          opts.negotiation_timeout = st->config.timeout;
          auto opened = co_await conn->open_stream(std::move(protos), opts);
          if (!opened) co_return;  // peers need not take pushes
          co_await send_and_report<IdentifyPushed>(st->ex, st->config.timeout, st->sink, conn,
                                                   std::move(opened->stream), msg);
        },
        asio::detached);
  }
}

const IdentifyInfo* Identify::info(const PeerId& peer) const {
  auto it = state_->infos.find(peer);
  return it == state_->infos.end() ? nullptr : &it->second;
}

}  // namespace p2p
