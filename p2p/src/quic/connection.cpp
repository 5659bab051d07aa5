/*
 * Drives one QUIC connection through ngtcp2 with GnuTLS, from the first packet to the close, and
 * offers coroutines for the handshake, opening and accepting streams, and closing. Datagrams enter
 * ngtcp2 through on_datagram, whose callbacks update streams and flags; after_progress then acts
 * on them and a posted flush writes the answer. Output funnels through flush, which gathers stream
 * data into bursts, keeps what the socket refuses and sets the ngtcp2 timer. Waiting coroutines
 * sleep on signals and check the state again when woken. Once a connection is set up, errors and
 * deliberate closes meet in close_now, which marks it closed, wakes the waiters and leaves the
 * endpoint.
 */
#include <boost/asio/post.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/log.hpp"
#include "p2p/peer_id.hpp"
#include "quic/certificate.hpp"
#include "quic/endpoint.hpp"
#include "quic/stream.hpp"
#include "core/libp2p_log.hpp"
#include "p2p/error.hpp"

namespace p2p::quic::detail {
namespace {


// Nanoseconds on Clock, the scale for all times given to ngtcp2 here. rearm_timer turns an expiry
// back into a Clock time point, so both must stay on the same clock.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// ngtcp2 counts durations in nanoseconds: 30 ms becomes 30,000,000. The cast is to an unsigned
// type, so a negative duration would turn into a huge one.
ngtcp2_duration to_duration(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

// Connection ids are raw bytes that may include zeros, hence the explicit length. The same bytes
// must give the same key when an id is added and when it is removed.
std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

// Copies just the bytes the address family uses and returns their count; the rest of `out` is left
// as it was, so the length has to travel with it.
ngtcp2_socklen to_sockaddr(const Udp::endpoint& ep, ngtcp2_sockaddr_union& out) {
  std::memcpy(&out, ep.data(), ep.size());
  return static_cast<ngtcp2_socklen>(ep.size());
}

}  // namespace

// Members are initialised in the order the class declares them, so ex_ has to be declared before
// endpoint_, whose initialiser moves the pointer that ex_'s reads. The signals and the timer in
// turn need ex_.
Connection::Connection(std::shared_ptr<Endpoint> endpoint, Udp::endpoint remote, bool server)
    : ex_(endpoint->executor()),
      endpoint_(std::move(endpoint)),
      remote_(remote),
      server_(server),
      state_signal_(ex_),
      accept_signal_(ex_),
      open_signal_(ex_),
      acked_signal_(ex_),
      timer_(ex_) {
  local_len_ = to_sockaddr(endpoint_->local(), local_sa_);
  remote_len_ = to_sockaddr(remote_, remote_sa_);
  // session_ref_ carries raw pointers to this object into the TLS session, so the connection must
  // stay at one address while the session lives.
  session_ref_.conn_ref.get_conn = &Connection::get_conn;
  session_ref_.conn_ref.user_data = this;
  session_ref_.verifier = this;
  // Balanced by on_connection_closed in release_endpoint, which therefore has to run once for each
  // connection, including those whose setup fails.
  endpoint_->on_connection_opened();
}

// Does by hand what close_now would do: close_now calls shared_from_this, which throws once the
// last owner is gone. A connection already closed has left the endpoint and skips this part.
Connection::~Connection() {
  if (state_ != State::closed) {
    // Nobody holds the connection any more: tell the peer, quietly.
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    send_close(&ccerr);
    release_endpoint();
  }
  // Either may be unset when setup gave up early: a failed ngtcp2 constructor leaves no session,
  // and a failed init_tls leaves a connection without one.
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

Udp::endpoint Connection::local() const { return endpoint_->local(); }
const QuicConfig& Connection::config() const { return endpoint_->config(); }

// How the ngtcp2 crypto helpers get from a TLS session back to its connection. conn_ is read at
// each call, so session_ref_ can be filled in before conn_ exists.
ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

namespace {

// initial_ts has to come from the same clock as the timestamps passed later. The two window values
// are ceilings for flow control windows; the starting sizes are set in fill_params.
void fill_settings(ngtcp2_settings& s, const QuicConfig& c) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now();
  s.handshake_timeout = to_duration(c.handshake_timeout);
  s.max_window = c.max_connection_window;
  s.max_stream_window = c.max_stream_window;
}

// Limits we announce to the peer. Both kinds of bidirectional stream, ours and the peer's, start
// with the same receive window; apply_deferred_credit raises these limits as data is consumed and
// streams end.
void fill_params(ngtcp2_transport_params& p, const QuicConfig& c) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = c.initial_stream_window;
  p.initial_max_stream_data_bidi_remote = c.initial_stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = c.initial_connection_window;
  p.initial_max_streams_bidi = c.max_streams;
  // libp2p speaks over bidirectional streams only.
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = to_duration(c.idle_timeout);
  // We answer from the address the peer reached; no migration.
  p.disable_active_migration = 1;
}

}  // namespace

// Creates an outgoing connection and sends its first flight; the result is still handshaking, so
// the caller awaits handshake(). The shared_ptr is made first because flush calls
// shared_from_this. `expected` is stored before any packet moves, so the certificate check can
// rely on it.
base::Result<std::shared_ptr<Connection>> Connection::client(std::shared_ptr<Endpoint> endpoint, Udp::endpoint remote,
                                                             std::optional<PeerId> expected) {
  std::shared_ptr<Connection> c(new Connection(std::move(endpoint), remote, false));
  c->expected_ = std::move(expected);
  ngtcp2_cid dcid, scid;
  // A client invents the server's first connection id, and QUIC wants at least 8 unpredictable
  // bytes there. The server replaces it with an id of its own.
  dcid.datalen = 18;
  randombytes_buf(dcid.data, dcid.datalen);
  scid.datalen = kCidLength;
  randombytes_buf(scid.data, scid.datalen);
  ngtcp2_settings settings;
  fill_settings(settings, c->config());
  settings.rand_ctx.native_handle = nullptr;
  ngtcp2_transport_params params;
  fill_params(params, c->config());
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&c->local_sa_), c->local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa_), c->remote_len_},
                   nullptr};
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks(false), &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) {
    // Marked closed before returning, so that the destructor neither sends a close nor releases
    // the endpoint a second time.
    c->state_ = State::closed;
    c->release_endpoint();
    return base::fail(fmt::format("quic connection: {}", ngtcp2_strerror(rv)));
  }
  if (auto ok = c->init_tls(TlsRole::client); !ok) {
    c->state_ = State::closed;
    c->release_endpoint();
    return std::unexpected(ok.error());
  }
  // Replies are addressed to our source id, so it must be known to the endpoint before flush sends
  // anything.
  c->register_cid(scid.data, scid.datalen);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, to_duration(c->config().keep_alive));
  c->flush();
  return c;
}

// Creates the connection for a client's first packet, whose header is `hd`. It does not read that
// packet: on_datagram has to be given it, and that schedules the first answer. `retry_odcid` is
// set when the client came back after a Retry.
base::Result<std::shared_ptr<Connection>> Connection::server(std::shared_ptr<Endpoint> endpoint, Udp::endpoint remote,
                                                             const ngtcp2_pkt_hd& hd,
                                                             const std::optional<ngtcp2_cid>& retry_odcid) {
  std::shared_ptr<Connection> c(new Connection(std::move(endpoint), remote, true));
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  randombytes_buf(scid.data, scid.datalen);
  ngtcp2_settings settings;
  fill_settings(settings, c->config());
  ngtcp2_transport_params params;
  fill_params(params, c->config());
  // Without a Retry, the id in this packet is the one the client first chose, and the client
  // checks that we echo it.
  params.original_dcid = hd.dcid;
  if (retry_odcid) {
    // After a Retry the client authenticates both ids through our transport
    // parameters: the one it first chose, and the one our Retry gave it.
    params.original_dcid = *retry_odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  }
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&c->local_sa_), c->local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa_), c->remote_len_},
                   nullptr};
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &callbacks(true), &settings, &params,
                                  nullptr, c.get());
  if (rv != 0) {
    c->state_ = State::closed;
    c->release_endpoint();
    return base::fail(fmt::format("quic connection: {}", ngtcp2_strerror(rv)));
  }
  // Needs conn_, because init_tls attaches the session to it; hence it comes after
  // ngtcp2_conn_server_new. On failure the destructor frees conn_.
  if (auto ok = c->init_tls(TlsRole::server); !ok) {
    c->state_ = State::closed;
    c->release_endpoint();
    return std::unexpected(ok.error());
  }
  // The client keeps using the destination id of its first packets until it has seen ours, so both
  // ids must lead here.
  c->register_cid(hd.dcid.data, hd.dcid.datalen);
  c->register_cid(scid.data, scid.datalen);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, to_duration(c->config().keep_alive));
  return c;
}

// conn_ must exist already. The session is kept in tls_, which the destructor frees, and it gets
// session_ref_ so that its callbacks can find this connection.
base::Status Connection::init_tls(TlsRole role) {
  auto s = endpoint_->tls().new_session(role, &session_ref_);
  if (!s) return std::unexpected(s.error());
  tls_ = *s;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

// The endpoint maps the id to a raw pointer. The copy in cids_ lets release_endpoint withdraw each
// id before that pointer dangles.
void Connection::register_cid(const uint8_t* data, size_t len) {
  auto key = cid_key(data, len);
  cids_.push_back(key);
  endpoint_->add_cid(key, this);
}

// Runs once on the way to State::closed, or from the destructor if that state was not reached. Ids
// are withdrawn first, then the endpoint is told that the connection is gone.
void Connection::release_endpoint() {
  for (const auto& cid : cids_) endpoint_->remove_cid(cid, this);
  cids_.clear();
  endpoint_->on_connection_closed(this);
}

// Judges the peer's certificate during the handshake: exactly one certificate, valid for libp2p,
// and naming the peer we dialled if one was given. The result is the peer's host key in
// remote_key_.
base::Status Connection::on_peer_certificates(std::span<const gnutls_datum_t> chain) {
  // Keeps a copy of the precise reason, because ngtcp2 will later report just a TLS failure;
  // fail() prefers handshake_error_ over that.
  auto refuse = [&](base::Error e) {
    handshake_error_ = e;
    return std::unexpected(std::move(e));
  };
  if (chain.size() != 1)
    return refuse(base::Error(fmt::format("peer certificate refused: {} certificates where one belongs", chain.size()))
                      .with_kind(Errc::certificate));
  auto key = verify_certificate(base::ByteView(chain[0].data, chain[0].size), std::time(nullptr));
  if (!key) return refuse(std::move(key.error()));
  auto peer = PeerId::from_public_key(*key);
  // With no expected_, as on the server side, any peer holding a valid certificate passes, and its
  // identity is learnt from the key.
  if (expected_ && peer != *expected_)
    return refuse(base::Error(fmt::format("peer id mismatch: dialled {}, the remote is {}", *expected_, peer))
                      .with_kind(Errc::peer_mismatch));
  // Set after all the checks have passed: after_progress takes its presence as proof that the peer
  // was verified.
  remote_key_ = std::move(*key);
  return {};
}

// ---- input

void Connection::on_datagram(std::span<const uint8_t> data, const Udp::endpoint& from) {
  if (state_ == State::closed) return;
  // Callbacks and close_now may drop the last outside reference; this one keeps the object alive
  // until the function returns.
  auto self = shared_from_this();
  ngtcp2_sockaddr_union from_sa;
  auto from_len = to_sockaddr(from, from_sa);
  // The path names the address the datagram really came from, not remote_, so that ngtcp2 can tell
  // when the two differ.
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&from_sa), from_len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  // The stream and handshake callbacks below run inside this call. They mostly record what
  // happened; after_progress acts on it once ngtcp2 has returned.
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now());
  if (rv != 0) {
    fail(rv, "read");
    return;
  }
  after_progress();
  // after_progress may have closed the connection, in which case this does nothing. Posting the
  // flush lets several datagrams handled in one turn share one.
  schedule_flush();
}

// Returns consumed bytes to the peer. Reading 1000 bytes of a stream raises both that stream's
// limit and the connection's by 1000; the connection's share is returned even if the stream is
// gone by now, since the first call's result is not consulted.
void Connection::apply_deferred_credit() {
  for (auto [id, n] : deferred_stream_credit_) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }
  deferred_stream_credit_.clear();
  // ngtcp2 leaves raising the peer's stream limit to us: one more for each
  // of its streams that ended.
  if (deferred_stream_slots_) ngtcp2_conn_extend_max_streams_bidi(conn_, deferred_stream_slots_);
  deferred_stream_slots_ = 0;
}

// Moves the connection from handshaking to established, after checking what the TLS handshake
// alone does not guarantee: that a peer key was verified and that the protocol was agreed.
void Connection::after_progress() {
  apply_deferred_credit();
  if (state_ != State::handshaking || !handshake_completed_) return;
  if (!remote_key_) {
    abort(base::Error("quic handshake ended without the peer's certificate").with_kind(Errc::certificate));
    return;
  }
  gnutls_datum_t proto{};
  const auto& want = endpoint_->tls().alpn();
  // The sizes are compared before the bytes, so memcmp reads no further than the selected
  // protocol's name.
  if (gnutls_alpn_get_selected_protocol(tls_, &proto) < 0 || proto.size != want.size() ||
      std::memcmp(proto.data, want.data(), want.size()) != 0) {
    abort(base::Error("quic handshake: the peer did not agree on ALPN " + want).with_kind(Errc::alpn));
    return;
  }
  // The state changes before the signal, since woken coroutines test state_ to decide whether to
  // go on waiting.
  state_ = State::established;
  state_signal_.notify();
  if (server_) endpoint_->on_handshake_done(shared_from_this());
}

// Waits until the connection is established or closed, and returns the close reason in the latter
// case. It starts nothing itself; datagrams and timers drive the handshake.
asio::awaitable<base::Status> Connection::handshake() {
  auto self = shared_from_this();
  while (state_ == State::handshaking) co_await state_signal_.wait();
  if (state_ == State::established) co_return base::Status{};
  co_return std::unexpected(close_reason_ ? *close_reason_ : base::Error("quic handshake failed"));
}

// ---- output

void Connection::schedule_flush() {
  // At most one flush is queued at a time; later requests are served by the one already waiting.
  if (flush_posted_ || state_ == State::closed) return;
  flush_posted_ = true;
  // The weak pointer keeps a queued flush from prolonging the connection's life. The flag is
  // cleared before flush runs, because flush may need to schedule another.
  asio::post(ex_, [w = weak_from_this()] {
    if (auto s = w.lock()) {
      s->flush_posted_ = false;
      s->flush();
    }
  });
}

// Keeps a live stream in writable_ at most once: queued_for_write is true while its id is there. A
// blocked stream stays out until on_extend_max_stream_data clears the mark and calls this again.
void Connection::mark_writable(StreamState& st) {
  if (st.queued_for_write || st.blocked || !st.has_pending()) return;
  st.queued_for_write = true;
  writable_.push_back(st.id);
}

// Sends what may be sent now: first the packets left over from last time, then new ones built from
// the writable streams and whatever ngtcp2 itself has to say. It stops when ngtcp2 has nothing
// more, the socket is full or its share of the turn is used up.
void Connection::flush() {
  // While the socket is full, the callback in wait_for_socket resumes the flush; writing more
  // before then would put new packets ahead of the old.
  if (state_ == State::closed || waiting_writable_) return;
  auto self = shared_from_this();
  // Before any packet is written, so that the raised limits can travel in this flush.
  apply_deferred_credit();
  // What the socket refused last time goes first.
  while (!unsent_.empty()) {
    // These packets are already encrypted and counted as sent by ngtcp2, so they go out unchanged
    // and in order. A refused one stays at the front.
    if (!endpoint_->send(remote_, unsent_.front())) {
      wait_for_socket();
      return;
    }
    unsent_.pop_front();
  }
  ngtcp2_tstamp ts = now();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  size_t destlen = std::min(payload, kMaxPacket);
  // A burst as large as congestion control and pacing allow at once, sent
  // in one go at the end.
  size_t max_packets = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / std::max<size_t>(payload, 1), 1, 64);
  // A handshake sends a few packets a flight (a server at most three times
  // what it received before the client's address is validated); the buffer
  // of a bulk burst waits until there is bulk to send, so that the
  // handshakes a flood leaves half-open hold no 64 KiB each.
  if (!ngtcp2_conn_get_handshake_completed(conn_)) max_packets = std::min<size_t>(max_packets, kHandshakeBurst);
  // One slot of destlen bytes per packet. A quantum of 12,000 bytes and a payload of 1200 give 10
  // slots, or fewer under the handshake limit. Sized before the loop, because resizing later could
  // move the buffer under a packet still being filled.
  burst_.resize(max_packets * destlen);
  burst_sizes_.clear();
  bool more = false;
  size_t bursts = 0;
  for (;;) {
    // The first slot not yet finished. It stays the same while ngtcp2 answers WRITE_MORE, since
    // burst_sizes_ has not grown, so the next stream continues the same packet.
    uint8_t* slot = burst_.data() + burst_sizes_.size() * destlen;
    StreamState* st = nullptr;
    // Queue entries can be stale: the stream may have closed, run out of data or become blocked
    // since it was queued. Such entries are dropped here, and a stream that still exists has its
    // flag cleared so that it can be queued again.
    while (!writable_.empty()) {
      auto it = streams_.find(writable_.front());
      if (it != streams_.end() && it->second->has_pending() && !it->second->blocked) {
        st = it->second.get();
        break;
      }
      if (it != streams_.end()) it->second->queued_for_write = false;
      writable_.pop_front();
    }
    std::array<ngtcp2_vec, 16> vecs;
    size_t nvec = 0;
    size_t offered = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (st) {
      // More than the packet holds: all of what is offered fitting with
      // room to spare is how ngtcp2 says the stream has nothing more.
      offered = st->pending_vecs(vecs.data(), vecs.size(), nvec, destlen);
      // FIN is offered just when this data reaches the stream's end. With tx_end 5000 and tx_sent
      // 4000, offering 1000 bytes carries it and offering 600 does not.
      if (st->fin_wanted && !st->fin_sent && st->tx_sent + offered == st->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    // Stream id -1 offers no stream data: ngtcp2 then writes its own frames, or finishes a packet
    // that earlier streams left open.
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, slot, destlen, &ndatalen, flags,
                                               st ? st->id : -1, nvec ? vecs.data() : nullptr, nvec, ts);
    // ndatalen stays -1 when no stream frame was written, while 0 is a real outcome: a FIN with no
    // data. fin_sent needs all the offered bytes taken, because a packet that took just some of
    // them carries no FIN. This runs before the check of n, since WRITE_MORE also reports accepted
    // data.
    if (st && ndatalen >= 0) {
      st->tx_sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<size_t>(ndatalen) == offered) st->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // All of this stream's data fitted with room to spare: on to the
        // next stream, into the same packet.
        writable_.pop_front();
        st->queued_for_write = false;
        continue;
      }
      // These errors concern one stream, so it leaves the queue and the others carry on. Any other
      // error ends the connection.
      if (st && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                 n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) st->blocked = true;
        // ngtcp2 shut the sending side itself when the peer sent
        // STOP_SENDING (it answers with RESET_STREAM): the writer learns
        // that the peer stopped reading.
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) st->on_write_shut();
        writable_.pop_front();
        st->queued_for_write = false;
        continue;
      }
      fail(static_cast<int>(n), "write");
      return;
    }
    // Nothing more can go now, be it for want of data or because of congestion control or pacing.
    // A stream that was being offered stays at the front of writable_ for the next flush.
    if (n == 0) break;
    if (st) {
      // Take turns: a bulk stream goes to the back once it filled a packet.
      writable_.pop_front();
      st->queued_for_write = false;
      // Queues the stream again only if it has more to send. The flag must be cleared first, or
      // mark_writable would return at once.
      mark_writable(*st);
    }
    burst_sizes_.push_back(static_cast<size_t>(n));
    if (burst_sizes_.size() < max_packets) continue;
    if (!send_burst(destlen)) return;
    pace(ts);
    // Give the socket's readers a turn after a few bursts.
    if (++bursts >= kMaxBurstsPerFlush) {
      more = true;
      break;
    }
  }
  if (!send_burst(destlen)) return;
  pace(ts);
  // The flush to come sets the timer when it is done.
  if (more) schedule_flush();
  else rearm_timer();
}

// Sends the gathered packets, each from its own slot. False means the socket filled up and the
// caller must stop; the rest is kept and a wait for the socket has begun.
bool Connection::send_burst(size_t slot) {
  size_t sent = endpoint_->send_batch(remote_, burst_, slot, burst_sizes_);
  if (sent < burst_sizes_.size()) {
    // Unsent packets are copied out because burst_ is overwritten by the next burst. If 7 of 10
    // went out with 1200-byte slots, slots 7 to 9 are saved, the first from byte 8400.
    for (size_t i = sent; i < burst_sizes_.size(); ++i) {
      const uint8_t* p = burst_.data() + i * slot;
      unsent_.emplace_back(p, p + burst_sizes_[i]);
    }
    burst_sizes_.clear();
    // flush returns without its own pace call when this function fails, so the packets are
    // accounted for here.
    pace(now());
    wait_for_socket();
    return false;
  }
  burst_sizes_.clear();
  return true;
}

// Pacing spreads what was just sent over the round trip; before the first
// round trip is measured ngtcp2 takes it to be 333 ms, which would hold each
// handshake flight back by tens of milliseconds after the one before (all of
// a handshake on a short path). The handshake's few packets go unpaced; the
// bytes they counted are paced once the handshake is done.
void Connection::pace(ngtcp2_tstamp ts) {
  if (ngtcp2_conn_get_handshake_completed(conn_)) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

void Connection::wait_for_socket() {
  waiting_writable_ = true;
  endpoint_->wait_writable([w = weak_from_this()] {
    if (auto s = w.lock()) {
      s->waiting_writable_ = false;
      s->flush();
    }
  });
}

void Connection::rearm_timer() {
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // Setting a timer costs a system call, and while data flows nearly every
  // flush moves the expiry a little later. A timer already set for earlier
  // is left alone: it fires early, ngtcp2 finds nothing due, and the timer
  // is set again for the expiry then.
  if (expiry >= armed_expiry_) return;
  // Already due (what pacing held back may go): handled on the next turn of
  // the loop, without a timer.
  if (expiry <= now()) {
    // One posted turn is enough; without this check each flush before it ran would queue another.
    if (expiry_posted_) return;
    expiry_posted_ = true;
    asio::post(ex_, [w = weak_from_this()] {
      if (auto s = w.lock()) {
        s->expiry_posted_ = false;
        s->on_timer();
      }
    });
    return;
  }
  armed_expiry_ = expiry;
  timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    // Moving or cancelling the timer ends the old wait with an error. That handler must leave
    // armed_expiry_ alone, as the value may already belong to the new timer.
    if (ec) return;
    if (auto s = w.lock()) {
      // Cleared before on_timer, whose flush ends in rearm_timer: with the old value still there,
      // a later expiry would look covered by a timer that has already fired.
      s->armed_expiry_ = UINT64_MAX;
      s->on_timer();
    }
  });
}

// Lets ngtcp2 deal with whatever is due, such as lost packets or timeouts, then flushes, since the
// work usually produces packets. The flush also sets the next timer.
void Connection::on_timer() {
  if (state_ == State::closed) return;
  auto self = shared_from_this();
  int rv = ngtcp2_conn_handle_expiry(conn_, now());
  if (rv != 0) {
    fail(rv, "timer");
    return;
  }
  flush();
}

// ---- closing

void Connection::send_close(const ngtcp2_connection_close_error* ccerr) {
  // In the closing or draining period a close has already been sent or received, and a setup that
  // failed early has no conn_ to write with.
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::array<uint8_t, kMaxPacket> packet;
  size_t destlen = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), packet.size());
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packet.data(), destlen, ccerr, now());
  // Tried once: a refused close packet is not put in unsent_, as no later flush would send it.
  if (n > 0) endpoint_->send(remote_, std::span<const uint8_t>(packet.data(), static_cast<size_t>(n)));
}

// Turns an ngtcp2 error into a close reason and decides whether the peer hears of it. A peer's
// close, an idle timeout, a handshake timeout and a dropped connection end silently; other errors
// send a close frame.
void Connection::fail(int rv, std::string_view during) {
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error remote{};
    ngtcp2_conn_get_connection_close_error(conn_, &remote);
    std::string why = handshake_error_ ? handshake_error_->to_string() : "";
    // Application code 0 is what abort() and the destructor send, so it reads as an ordinary
    // close; any other code is shown in the message.
    base::Error e = remote.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && remote.error_code == 0
                        ? base::Error("quic connection closed by the peer")
                        : base::Error(fmt::format("quic connection closed by the peer (error code {:#x})",
                                                  remote.error_code));
    if (handshake_error_) e = *handshake_error_;
    close_now(std::move(e).with_kind(e.kind() ? e.kind() : Errc::closed), false, nullptr);
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    close_now(base::Error("quic connection idle").with_kind(Errc::timeout), false, nullptr);
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    close_now(base::Error(fmt::format("quic handshake timed out after {} ms", config().handshake_timeout.count()))
                  .with_kind(Errc::timeout),
              false, nullptr);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    close_now(base::Error("quic connection dropped"), false, nullptr);
    return;
  }
  ngtcp2_connection_close_error ccerr;
  // A crypto failure is reported to the peer as the TLS alert that caused it; the rest are mapped
  // by ngtcp2 to a transport error code.
  if (rv == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  // A reason recorded by on_peer_certificates says more than ngtcp2's text. Otherwise the kind
  // depends on the phase: handshake before the connection is established, protocol after.
  base::Error e = handshake_error_ ? *handshake_error_
                                   : base::Error(fmt::format("quic {}: {}", during, ngtcp2_strerror(rv)))
                                         .with_kind(state_ == State::handshaking ? Errc::handshake : Errc::protocol);
  close_now(std::move(e), true, &ccerr);
}

// Closes at once with application code 0, leaving unsent stream data behind; close() is the
// variant that waits. Does nothing on a closed connection, so it can be called repeatedly.
void Connection::abort(base::Error reason) {
  if (state_ == State::closed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  close_now(std::move(reason), true, &ccerr);
}

// The common end of a connection that was set up. The state changes before streams and waiters are
// told, so that calls they make back into this object see it closed and a second close returns at
// the top.
void Connection::close_now(base::Error reason, bool tell_peer, const ngtcp2_connection_close_error* ccerr) {
  if (state_ == State::closed) return;
  auto self = shared_from_this();
  if (tell_peer) send_close(ccerr);
  // Read before state_ is overwritten; the last line needs it.
  bool was_handshaking = state_ == State::handshaking;
  state_ = State::closed;
  kLog.debug("quic connection {} {} closed: {}", server_ ? "from" : "to", remote_.address().to_string(),
             reason.to_string());
  close_reason_ = std::move(reason);
  timer_.cancel();
  // The loop walks streams_ itself, so on_connection_closed must not add or erase entries. The
  // entries stay in the map afterwards.
  for (auto& [id, st] : streams_) st->on_connection_closed();
  state_signal_.notify();
  accept_signal_.notify();
  open_signal_.notify();
  acked_signal_.notify();
  release_endpoint();
  // The endpoint hears the outcome of a server handshake either here or in after_progress, not
  // both: once established, was_handshaking is false.
  if (server_ && was_handshaking) endpoint_->on_handshake_done(self);
}

// Waits up to `linger` for the peer to acknowledge what the streams have sent, then closes.
// Without the wait, data still in flight could be lost with no one left to resend it. Before the
// connection is established there is no such wait.
asio::awaitable<void> Connection::close(std::chrono::milliseconds linger) {
  auto self = shared_from_this();
  if (state_ != State::established) {
    abort(base::Error("quic connection closed").with_kind(Errc::closed));
    co_return;
  }
  // The deadline's flag is shared with its handler rather than held in this
  // frame: once the timer has expired its handler is queued, and cancel()
  // no longer recalls it; when something else ends the wait in that turn
  // (the last ack, the peer's close), the handler runs after this frame is
  // gone.
  asio::steady_timer deadline(ex_);
  deadline.expires_after(linger);
  auto expired = std::make_shared<bool>(false);
  deadline.async_wait([expired, w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    *expired = true;
    if (auto s = w.lock()) s->acked_signal_.notify();
  });
  // Evaluated again after each wake-up: on_acked_stream_data and on_stream_close notify the signal
  // whether or not this was the last outstanding data.
  auto unacked = [&] {
    return std::any_of(streams_.begin(), streams_.end(), [](const auto& kv) { return kv.second->has_unacked(); });
  };
  while (state_ == State::established && !*expired && unacked()) co_await acked_signal_.wait();
  deadline.cancel();
  // Has no effect if the peer's close ended the wait, so the first reason is the one kept.
  abort(base::Error("quic connection closed").with_kind(Errc::closed));
}

// ---- streams

StreamState& Connection::add_stream(int64_t id) {
  // Shared between streams_ and the QuicStream handle, so a handle can outlive the entry that
  // on_stream_close erases. The reference returned stays valid as the map changes, since it points
  // to the object and not the entry.
  auto st = std::make_shared<StreamState>(*this, id);
  auto& ref = *st;
  streams_[id] = std::move(st);
  return ref;
}

// Opens a stream, waiting as long as config().handshake_timeout for the peer to allow one more if
// its limit is reached.
asio::awaitable<base::Result<std::unique_ptr<Stream>>> Connection::open_stream() {
  auto self = shared_from_this();
  // Shared with the handler, which may run after this frame is gone (see close).
  asio::steady_timer deadline(ex_);
  auto expired = std::make_shared<bool>(false);
  deadline.expires_after(config().handshake_timeout);
  deadline.async_wait([expired, w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    *expired = true;
    if (auto s = w.lock()) s->open_signal_.notify();
  });
  for (;;) {
    // The order matters: a closed connection is reported first, and a free slot is taken before
    // the deadline is looked at, so a slot that arrives just as time runs out is still used.
    if (state_ != State::established)
      co_return std::unexpected(base::Error("quic connection closed").with_kind(Errc::closed));
    if (ngtcp2_conn_get_streams_bidi_left(conn_) > 0) break;
    if (*expired) co_return std::unexpected(base::Error("quic: the peer allows no more streams").with_kind(Errc::limit));
    co_await open_signal_.wait();
  }
  deadline.cancel();
  int64_t id = -1;
  // This reserves an id and sends nothing; the peer learns of the stream when its first frame
  // arrives.
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv != 0) co_return base::fail(fmt::format("quic open stream: {}", ngtcp2_strerror(rv)));
  add_stream(id);
  co_return std::make_unique<QuicStream>(self, streams_[id]);
}

// Hands out the peer's streams in the order they opened. Queued streams are served before the
// state is checked, so those that arrived before a close can still be taken.
asio::awaitable<base::Result<std::unique_ptr<Stream>>> Connection::accept_stream() {
  auto self = shared_from_this();
  for (;;) {
    while (!inbound_.empty()) {
      auto id = inbound_.front();
      inbound_.pop_front();
      auto it = streams_.find(id);
      // A stream can close before anyone accepts it; its id is then no longer in streams_ and is
      // skipped.
      if (it != streams_.end()) co_return std::make_unique<QuicStream>(self, it->second);
    }
    if (state_ != State::established)
      co_return std::unexpected(close_reason_ ? *close_reason_ : base::Error("quic connection closed").with_kind(Errc::closed));
    co_await accept_signal_.wait();
  }
}

// Only records the credit: the next after_progress or flush applies it, and nothing here schedules
// one.
void Connection::defer_credit(int64_t id, uint64_t n) { deferred_stream_credit_.emplace_back(id, n); }

// ---- ngtcp2 callbacks

namespace {
// `user` is the pointer passed last to ngtcp2_conn_client_new or ngtcp2_conn_server_new.
Connection& self_of(void* user) { return *static_cast<Connection*>(user); }
}  // namespace

// Just sets a flag. The checks, and a possible abort, follow in after_progress, when ngtcp2 is no
// longer in the middle of reading a packet.
int Connection::on_handshake_completed(ngtcp2_conn*, void* user) {
  self_of(user).handshake_completed_ = true;
  return 0;
}

int Connection::on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                    size_t len, void* user, void*) {
  auto& c = self_of(user);
  auto it = c.streams_.find(id);
  if (it == c.streams_.end() || it->second->handle_gone) {
    // A stream we already let go of: its bytes are dropped, and credited
    // back so the connection window does not shrink.
    if (len) c.defer_credit(id, len);
    return 0;
  }
  // The span can be empty when the peer ends a stream with a bare FIN.
  it->second->on_data(std::span<const uint8_t>(data, len), flags & NGTCP2_STREAM_DATA_FLAG_FIN);
  return 0;
}

int Connection::on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  auto& c = self_of(user);
  auto it = c.streams_.find(id);
  // ngtcp2 reports acknowledged ranges in order and without gaps, so the end of this one is the
  // total: offset 3000 with length 1000 means the first 4000 bytes have arrived.
  if (it != c.streams_.end()) it->second->on_acked(offset + len);
  c.acked_signal_.notify();
  return 0;
}

int Connection::on_stream_open(ngtcp2_conn*, int64_t id, void* user) {
  auto& c = self_of(user);
  // libp2p streams are bidirectional; the peer has no unidirectional credit.
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  c.add_stream(id);
  // The id is queued rather than the stream, so that accept_stream can notice one that closed in
  // the meantime.
  c.inbound_.push_back(id);
  c.accept_signal_.notify();
  return 0;
}

int Connection::on_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
  auto& c = self_of(user);
  auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return 0;
  // Told before the entry is erased, since the map may hold the last reference.
  it->second->on_closed();
  c.streams_.erase(it);
  // Only the peer's streams use up the limit we grant. Ours count against the peer's limit, whose
  // increase arrives in on_extend_max_local_streams.
  if (!ngtcp2_conn_is_local_stream(c.conn_, id)) ++c.deferred_stream_slots_;
  c.acked_signal_.notify();
  return 0;
}

int Connection::on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
  auto& c = self_of(user);
  // The entry stays in streams_; on_stream_close removes it.
  if (auto it = c.streams_.find(id); it != c.streams_.end()) it->second->on_reset();
  return 0;
}

int Connection::on_extend_max_local_streams(ngtcp2_conn*, uint64_t, void* user) {
  self_of(user).open_signal_.notify();
  return 0;
}

int Connection::on_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  auto& c = self_of(user);
  if (auto it = c.streams_.find(id); it != c.streams_.end()) {
    // Cleared first, because mark_writable ignores blocked streams. No flush is asked for here:
    // on_datagram schedules one after the read.
    it->second->blocked = false;
    c.mark_writable(*it->second);
  }
  return 0;
}

// Supplies a further id by which the peer may address us. Its reset token is derived from the
// endpoint's secret and the id, so the same pair yields the same token again.
int Connection::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
  auto& c = self_of(user);
  cid->datalen = len;
  randombytes_buf(cid->data, len);
  const auto& secret = c.endpoint_->reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // Registered after the token succeeded, so a failed callback leaves no id behind; from here on,
  // packets sent to the new id find this connection.
  c.register_cid(cid->data, cid->datalen);
  return 0;
}

int Connection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto& c = self_of(user);
  auto key = cid_key(cid->data, cid->datalen);
  c.endpoint_->remove_cid(key, &c);
  // Also dropped from our own list, or release_endpoint would try to remove it a second time.
  c.cids_.erase(std::remove(c.cids_.begin(), c.cids_.end(), key), c.cids_.end());
  return 0;
}

void Connection::on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

// Builds one table per role on first use and keeps both for the life of the program. The ngtcp2
// helpers do the cryptography; the functions above handle ids, streams and randomness.
const ngtcp2_callbacks& Connection::callbacks(bool server) {
  static const auto make = [](bool is_server) {
    ngtcp2_callbacks cb{};
    // The roles differ in how they begin: a server derives its first keys from the client's
    // Initial, while a client starts the exchange and may be answered with a Retry.
    if (is_server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = &Connection::on_rand;
    cb.get_new_connection_id = &Connection::on_new_connection_id;
    cb.remove_connection_id = &Connection::on_remove_connection_id;
    cb.handshake_completed = &Connection::on_handshake_completed;
    cb.recv_stream_data = &Connection::on_recv_stream_data;
    cb.acked_stream_data_offset = &Connection::on_acked_stream_data;
    cb.stream_open = &Connection::on_stream_open;
    cb.stream_close = &Connection::on_stream_close;
    cb.stream_reset = &Connection::on_stream_reset;
    cb.extend_max_local_streams_bidi = &Connection::on_extend_max_local_streams;
    cb.extend_max_stream_data = &Connection::on_extend_max_stream_data;
    return cb;
  };
  static const ngtcp2_callbacks client_cb = make(false);
  static const ngtcp2_callbacks server_cb = make(true);
  return server ? server_cb : client_cb;
}

}  // namespace p2p::quic::detail
