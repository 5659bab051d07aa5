// The machinery under QuicTransport: one UDP socket (Endpoint) and the
// ngtcp2 connections it carries (Connection), with their streams.
//
// Everything runs on one executor. ngtcp2 is driven from outside its
// callbacks only: a datagram in (read_pkt), a timer (handle_expiry), and a
// flush that writes what streams and the connection have to send. Callbacks
// only record what happened and wake the coroutines waiting on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "core/signal.hpp"
#include "p2p/connection.hpp"
#include "p2p/quic.hpp"
#include "quic/tls.hpp"

namespace p2p::quic::detail {

using Clock = std::chrono::steady_clock;
inline constexpr size_t kCidLength = 16;
inline constexpr size_t kMaxDatagram = 65536;
// A receive slot for one datagram of an ordinary path: a 1500-byte Ethernet
// MTU carries at most 1472 bytes of UDP payload, and QUIC packets are sized
// to fit the path.
inline constexpr size_t kOrdinaryDatagram = 2048;
// The largest packet ngtcp2 writes (its path MTU probing stops here).
inline constexpr size_t kMaxPacket = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// Datagrams (or GRO-coalesced runs of them) read or sent per system call.
inline constexpr size_t kDatagramBatch = 16;
// What the kernel cuts one UDP GSO send into, at most.
inline constexpr size_t kMaxGsoSegments = 64;
inline constexpr size_t kMaxGsoBytes = 65000;
// Abandoned handshakes after which their memory is worth handing back.
inline constexpr size_t kAbandonedBeforeTrim = 16;
// Packets one flush sends at once while the handshake is under way.
inline constexpr size_t kHandshakeBurst = 4;
// Bursts one flush sends before it lets the socket's readers run.
inline constexpr size_t kMaxBurstsPerFlush = 4;

class Endpoint;
struct StreamState;

class Connection : public std::enable_shared_from_this<Connection>, private CertificateVerifier {
 public:
  enum class State { handshaking, established, closed };

  // A client connection to `remote` (its Initial is sent at once), or a
  // server one for the client's first packet `hd`.
  static base::Result<std::shared_ptr<Connection>> client(std::shared_ptr<Endpoint> endpoint, Udp::endpoint remote,
                                                          std::optional<PeerId> expected);
  // `retry_odcid` is set when the first packet carried a valid token of our
  // Retry: the Destination Connection ID of the client's Initial before it.
  static base::Result<std::shared_ptr<Connection>> server(std::shared_ptr<Endpoint> endpoint, Udp::endpoint remote,
                                                          const ngtcp2_pkt_hd& hd,
                                                          const std::optional<ngtcp2_cid>& retry_odcid);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A datagram for this connection.
  void on_datagram(std::span<const uint8_t> data, const Udp::endpoint& from);
  // Waits until the handshake is done or failed.
  asio::awaitable<base::Status> handshake();

  asio::awaitable<base::Result<std::unique_ptr<Stream>>> open_stream();
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> accept_stream();
  // Waits (at most `linger`) for what streams sent to be acknowledged, then
  // sends CONNECTION_CLOSE.
  asio::awaitable<void> close(std::chrono::milliseconds linger);
  // CONNECTION_CLOSE at once; `reason` is what waiters are told.
  void abort(base::Error reason);

  State state() const { return state_; }
  size_t stream_count() const { return streams_.size(); }
  const base::Error* close_reason() const { return close_reason_ ? &*close_reason_ : nullptr; }
  const std::optional<PublicKey>& remote_key() const { return remote_key_; }
  Udp::endpoint remote() const { return remote_; }
  Udp::endpoint local() const;

  // For the streams.
  void schedule_flush();
  void mark_writable(StreamState& st);
  ngtcp2_conn* raw() { return conn_; }
  const asio::any_io_executor& executor() const { return ex_; }
  const QuicConfig& config() const;

 private:
  Connection(std::shared_ptr<Endpoint> endpoint, Udp::endpoint remote, bool server);
  base::Status init_tls(TlsRole role);
  base::Status on_peer_certificates(std::span<const gnutls_datum_t> chain) override;
  void register_cid(const uint8_t* data, size_t len);
  void release_endpoint();

  void flush();
  // Sets when ngtcp2 may send next, after a burst sent at `ts`.
  void pace(ngtcp2_tstamp ts);
  // Sends the packets of `burst_` (slots of `slot` bytes); false when the
  // socket would not take them all (the rest wait in `unsent_`).
  bool send_burst(size_t slot);
  void wait_for_socket();
  void rearm_timer();
  void on_timer();
  void after_progress();
  void apply_deferred_credit();
  void defer_credit(int64_t id, uint64_t n);
  // ngtcp2 reported `rv`: end the connection, telling the peer why when that is still possible.
  void fail(int rv, std::string_view during);
  void send_close(const ngtcp2_connection_close_error* ccerr);
  void close_now(base::Error reason, bool tell_peer, const ngtcp2_connection_close_error* ccerr);
  StreamState& add_stream(int64_t id);

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static const ngtcp2_callbacks& callbacks(bool server);
  // ngtcp2 callbacks (user_data is the Connection).
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                                 size_t len, void* user, void* stream_user);
  static int on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                                  void* stream_user);
  static int on_stream_open(ngtcp2_conn*, int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t code, void* user,
                             void* stream_user);
  static int on_extend_max_local_streams(ngtcp2_conn*, uint64_t max, void* user);
  static int on_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t max, void* user, void* stream_user);
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);

  asio::any_io_executor ex_;
  std::shared_ptr<Endpoint> endpoint_;
  Udp::endpoint remote_;
  bool server_;
  std::optional<PeerId> expected_;
  SessionRef session_ref_{};
  gnutls_session_t tls_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_sockaddr_union local_sa_{};
  ngtcp2_sockaddr_union remote_sa_{};
  ngtcp2_socklen local_len_ = 0;
  ngtcp2_socklen remote_len_ = 0;

  State state_ = State::handshaking;
  bool handshake_completed_ = false;
  std::optional<base::Error> handshake_error_;
  std::optional<base::Error> close_reason_;
  std::optional<PublicKey> remote_key_;
  std::vector<std::string> cids_;  // every id the peer may address us by

  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<int64_t> inbound_;   // opened by the peer, not yet accepted
  std::deque<int64_t> writable_;  // streams with something to send, in turn
  std::vector<std::pair<int64_t, uint64_t>> deferred_stream_credit_;
  uint64_t deferred_stream_slots_ = 0;
  p2p::detail::Signal state_signal_;  // handshake done, closed
  p2p::detail::Signal accept_signal_;
  p2p::detail::Signal open_signal_;   // the peer allowed more streams
  p2p::detail::Signal acked_signal_;  // sent data acknowledged (for close)

  asio::steady_timer timer_;
  bool flush_posted_ = false;
  bool expiry_posted_ = false;  // a due expiry waits for its turn
  bool waiting_writable_ = false;
  std::deque<std::vector<uint8_t>> unsent_;  // packets the socket would not take yet
  // One burst of packets, each in a slot of the same size, sent at once.
  std::vector<uint8_t> burst_;
  std::vector<size_t> burst_sizes_;
  ngtcp2_tstamp armed_expiry_ = UINT64_MAX;
};

// One UDP socket and the connections it carries.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Binds; `accepting` for a listener, which takes new connections.
  static base::Result<std::shared_ptr<Endpoint>> bind(const asio::any_io_executor& ex, const Udp::endpoint& at,
                                                      std::shared_ptr<TlsContext> tls, const QuicConfig& config,
                                                      bool accepting);
  ~Endpoint();

  // Starts reading datagrams.
  void start();
  Udp::endpoint local() const { return local_; }
  const QuicConfig& config() const { return config_; }
  const TlsContext& tls() const { return *tls_; }
  const asio::any_io_executor& executor() const { return ex_; }
  const std::array<uint8_t, 32>& reset_secret() const { return reset_secret_; }

  // One datagram from `from`, as the read loop receives it.
  void on_datagram(std::span<const uint8_t> data, const Udp::endpoint& from);
  // Sends one packet; false when the socket would block (the caller waits
  // for `wait_writable`).
  bool send(const Udp::endpoint& to, std::span<const uint8_t> packet);
  // Sends packets held in `slots` (packet i at i * slot, `sizes[i]` long) in
  // as few system calls as the socket allows; returns how many it took
  // before it would block.
  size_t send_batch(const Udp::endpoint& to, std::span<const uint8_t> slots, size_t slot,
                    std::span<const size_t> sizes);
  void wait_writable(std::function<void()> then);

  void add_cid(const std::string& cid, Connection* conn);
  // Only while the id still names `conn`.
  void remove_cid(const std::string& cid, Connection* conn);
  void on_connection_opened() { ++live_; }
  // A connection ended: its ids are gone, and a socket no longer accepting
  // closes with its last connection.
  void on_connection_closed(Connection* conn);
  // A server connection finished its handshake (or failed it).
  void on_handshake_done(const std::shared_ptr<Connection>& conn);

  asio::awaitable<base::Result<std::shared_ptr<Connection>>> accept();
  void stop_accepting();
  bool accepting() const { return accepting_; }
  size_t connection_count() const { return live_; }
  size_t pending_handshakes() const { return handshaking_.size(); }
  // Bytes held to receive into (kDatagramBatch slots of one size).
  size_t receive_buffer_bytes() const { return recv_buf_.size(); }

 private:
  Endpoint(const asio::any_io_executor& ex, Udp::socket socket, std::shared_ptr<TlsContext> tls, QuicConfig config,
           bool accepting);
  asio::awaitable<void> read_loop(std::shared_ptr<Endpoint> self);
  // One sendmsg of `len` bytes, cut into `segment`-sized datagrams when longer.
  bool send_segments(const Udp::endpoint& to, const uint8_t* data, size_t len, size_t segment, bool& would_block);
  void maybe_close_socket();
  // The first packet `hd` of a client at `from`, which no connection knows.
  void on_first_packet(std::span<const uint8_t> data, const Udp::endpoint& from, const ngtcp2_pkt_hd& hd);
  // A Retry for that packet, carrying a token bound to `from`; no state is kept.
  void send_retry(const Udp::endpoint& from, const ngtcp2_pkt_hd& hd);
  // A token that claims to be one of our Retry tokens but is not (forged,
  // expired, from another address): the client is told INVALID_TOKEN.
  void refuse_token(const Udp::endpoint& from, const ngtcp2_pkt_hd& hd);
  // Gives the memory of abandoned handshakes back to the system once none is pending.
  void maybe_return_memory();
  void add_pending(const std::shared_ptr<Connection>& conn);
  // Every slot is taken and a client that proved its address, from a source
  // holding `held` handshakes, asks for one: frees the slot of the oldest
  // handshake of the source holding the most, when that source holds at
  // least two more (so that no two sources take turns evicting each other).
  // True when a slot is free.
  bool make_room(size_t held);
  // How long a Retry token is good for.
  ngtcp2_duration retry_token_lifetime() const;
  // False when `conn` was not pending.
  bool drop_pending(const std::shared_ptr<Connection>& conn);

  asio::any_io_executor ex_;
  Udp::socket socket_;
  Udp::endpoint local_;
  std::shared_ptr<TlsContext> tls_;
  QuicConfig config_;
  bool accepting_;
  std::array<uint8_t, 32> reset_secret_{};
  // Looked up by a view of the packet's bytes: a 16-byte id is longer
  // than a string holds without allocating, and every datagram is looked up.
  struct CidHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Connection*, CidHash, std::equal_to<>> by_cid_;
  size_t live_ = 0;  // connections registered and not yet closed
  std::set<std::shared_ptr<Connection>> handshaking_;  // inbound, owned here until accepted
  // Those each source holds (see p2p::host_prefix), oldest first; no source
  // is kept without one.
  std::map<asio::ip::address, std::deque<Connection*>> pending_by_source_;
  size_t abandoned_since_trim_ = 0;  // pending handshakes that failed or timed out
  // Keys the tokens of our Retry packets; a new one each run.
  std::array<uint8_t, 32> token_secret_{};
  std::deque<std::shared_ptr<Connection>> established_;
  p2p::detail::Signal accept_signal_;
  std::vector<std::function<void()>> writable_waiters_;
  bool write_wait_armed_ = false;
  bool gso_ = true;  // until the kernel says it cannot
  // What one recvmmsg fills: kDatagramBatch slots of `recv_slot_` bytes,
  // ordinary datagrams until the kernel hands over a coalesced run of them
  // (UDP GRO) or a datagram larger than a slot; from then on the largest.
  size_t recv_slot_ = kOrdinaryDatagram;
  std::vector<uint8_t> recv_buf_;
};

}  // namespace p2p::quic::detail
