// Swarm: the connections of one peer, the listeners and dials that make them,
// and the protocol handlers that use them.
//
// The swarm listens on TCP and QUIC multiaddresses, dials multiaddresses or
// peer ids (from its address book; a peer's addresses are raced, whatever
// their transport, and a peer already connected or being dialled is not
// dialled twice, see `Swarm::dial`), upgrades every TCP connection to an
// authenticated Noise session carrying Yamux streams, and takes QUIC
// connections as their TLS handshake authenticated them, with QUIC's own
// streams (both bounded by `upgrade_timeout`). Every handler works the same
// over either: it sees a `MuxedConnection`. The swarm
// negotiates each stream's protocol with multistream-select and hands inbound
// streams to the protocol handler registered for that protocol. What happens
// to connections and listeners comes out as `SwarmEvent`s through the sink
// given at construction; protocol handlers raise their own events through
// sinks of their own (see identify.hpp, ping.hpp, request_response.hpp).
//
//   p2p::EventQueue<p2p::SwarmEvent> events(ex, 1024);
//   auto swarm = p2p::Swarm::create(ex, keypair, {}, [&](p2p::SwarmEvent e) { return events.push(std::move(e)); });
//   (*swarm)->add_handler(ping);                      // before listening or dialling
//   auto id = (*swarm)->listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
//   (*swarm)->dial(p2p::DialOpts::address(addr));
//   auto ev = co_await events.pop();
//
// Threading: the swarm, its handlers and its sinks run on the executor given
// at construction, which must run handlers one at a time (a single-threaded
// io_context, or a strand). Call the swarm only from that executor.
//
// Keep-alive: a connection stays open while any protocol handler votes to
// keep it (`ProtocolHandler::keep_alive`) or any stream opened or accepted on
// it without `ignore_for_keep_alive` is still alive. With an idle timeout of 0
// the connection is closed as soon as neither holds.
//
// Writing a protocol handler (how gossipsub, Kademlia and the rest attach):
//   1. Derive from `ProtocolHandler`; `protocols()` names the protocol ids it
//      accepts inbound streams for (they are announced by identify).
//   2. `swarm.add_handler(std::shared_ptr<Handler>)` before the swarm listens
//      or dials; the swarm calls `on_registered(swarm)` once.
//   3. `on_connection_established(conn)` gives a `ConnectionHandle`, a shared
//      handle that stays safe to hold after the connection closes (its calls
//      then fail). Open streams with `co_await conn->open_stream({"/proto/1"})`.
//   4. `on_inbound_stream(conn, stream)` gives each inbound stream already
//      negotiated to one of `protocols()`; the handler owns it from there and
//      runs it in a task of its own (`asio::co_spawn(swarm.executor(), ...)`).
//      The callback itself must not wait.
//   5. `keep_alive(conn)` is asked whenever the swarm looks for idle
//      connections; call `conn->keep_alive_changed()` when the answer may have
//      turned to false.
//   6. `on_connection_closed(conn)` is called once per established connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "p2p/address_book.hpp"
#include "p2p/connection_limits.hpp"
#include "p2p/dns_resolver.hpp"
#include "p2p/error.hpp"
#include "p2p/keys.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/stream.hpp"

namespace p2p {

namespace asio = boost::asio;

// Where an event goes: called on the swarm's executor; the producer awaits it,
// so a sink that waits for room slows that producer down (see EventQueue).
template <class E>
using EventSink = std::function<asio::awaitable<void>(E)>;

struct ConnectionId {
  uint64_t value = 0;
  friend bool operator==(ConnectionId, ConnectionId) = default;
  friend auto operator<=>(ConnectionId, ConnectionId) = default;
};

struct ListenerId {
  uint64_t value = 0;
  friend bool operator==(ListenerId, ListenerId) = default;
  friend auto operator<=>(ListenerId, ListenerId) = default;
};

// How a connection came to be: we dialled `address`, or a listener of ours on
// `local_addr` accepted it from `send_back_addr`.
struct DialerEndpoint {
  Multiaddr address;
};
struct ListenerEndpoint {
  Multiaddr local_addr;
  Multiaddr send_back_addr;
};
struct ConnectedPoint {
  std::variant<DialerEndpoint, ListenerEndpoint> value;

  bool is_dialer() const { return std::holds_alternative<DialerEndpoint>(value); }
  // Whether the connection runs through a relay (its address has /p2p-circuit).
  bool is_relayed() const { return remote_address().has(Protocol::p2p_circuit); }
  // The remote's address: the dialled one, or the one it connected from.
  const Multiaddr& remote_address() const;
  // "Dialer { address: /ip4/... }" or "Listener { local_addr: ..., send_back_addr: ... }".
  std::string to_string() const;
};

// Why a dial did not lead to a connection.
struct DialError {
  enum class Kind {
    LocalPeerId,        // the address or peer id is our own
    NoAddresses,        // dial by peer id with no known address
    PeerCondition,      // not returned by dial(), which joins or reuses instead; kept for callers that test it
    WrongPeerId,        // the remote authenticated as another peer
    Aborted,            // the swarm shut down first
    Transport,          // every address failed (TCP, upgrade, timeout)
  };
  Kind kind = Kind::Transport;
  // One line naming the fault, with each failed address and its cause for Transport.
  std::string message;

  std::string to_string() const { return message; }
  base::Error to_error() const;
};
std::string_view name_of(DialError::Kind kind);
std::error_code make_error_code(DialError::Kind kind);

// What to dial: an address (its trailing /p2p/ names the expected peer), or a
// known peer by id (its addresses come from the address book and from the
// handlers' `addresses_of_peer`, after any given here).
struct DialOpts {
  std::optional<PeerId> peer_id;
  std::vector<Multiaddr> addresses;

  static DialOpts address(Multiaddr addr);
  static DialOpts peer(PeerId id, std::vector<Multiaddr> extra = {});
};

// ---- Swarm events: what the owner is told about connections and listeners.

struct ConnectionEstablished {
  PeerId peer_id;
  ConnectionId connection_id;
  ConnectedPoint endpoint;
  // Connections to this peer now open, this one included.
  uint32_t num_established = 1;
  std::chrono::steady_clock::duration established_in{};
};

struct ConnectionClosed {
  PeerId peer_id;
  ConnectionId connection_id;
  ConnectedPoint endpoint;
  // Connections to this peer still open.
  uint32_t num_established = 0;
  // Why it closed; empty when we closed it for being idle or on request.
  std::optional<base::Error> cause;
};

struct IncomingConnectionError {
  ConnectionId connection_id;
  Multiaddr local_addr;
  Multiaddr send_back_addr;
  base::Error error;
};

struct OutgoingConnectionError {
  std::optional<PeerId> peer_id;
  ConnectionId connection_id;
  DialError error;
};

struct NewListenAddr {
  ListenerId listener_id;
  Multiaddr address;
};

struct ExpiredListenAddr {
  ListenerId listener_id;
  Multiaddr address;
};

struct ListenerClosed {
  ListenerId listener_id;
  std::vector<Multiaddr> addresses;
  // Empty when closed on request.
  std::optional<base::Error> reason;
};

struct ListenerError {
  ListenerId listener_id;
  base::Error error;
};

// A dial started (after `dial()` accepted it).
struct Dialing {
  std::optional<PeerId> peer_id;
  ConnectionId connection_id;
};

using SwarmEvent = std::variant<ConnectionEstablished, ConnectionClosed, IncomingConnectionError,
                                OutgoingConnectionError, NewListenAddr, ExpiredListenAddr, ListenerClosed,
                                ListenerError, Dialing>;

// ---- Streams and connections as protocol handlers see them.

struct StreamOptions {
  // A stream that does not by itself keep its connection open (ping's).
  bool ignore_for_keep_alive = false;
  // Bound on multistream-select for this stream.
  std::chrono::milliseconds negotiation_timeout{10'000};
};

struct NegotiatedStream {
  std::unique_ptr<Stream> stream;
  std::string protocol;
};

class ConnectionHandle {
 public:
  virtual ~ConnectionHandle() = default;

  virtual ConnectionId id() const = 0;
  virtual const PeerId& peer_id() const = 0;
  virtual const ConnectedPoint& endpoint() const = 0;
  virtual bool is_closed() const = 0;
  // True once the connection takes no new streams: closed, or on its way out
  // (we are closing it, or the remote sent a yamux GoAway). Streams already
  // open may still finish.
  virtual bool is_closing() const { return is_closed(); }

  // Opens a stream and negotiates the first of `protocols` the remote speaks.
  // Fails with kind "unsupported_protocol" when it speaks none, "closed" once
  // the connection is closing or closed, "timeout" past the negotiation bound.
  virtual asio::awaitable<base::Result<NegotiatedStream>> open_stream(std::vector<std::string> protocols,
                                                                        StreamOptions options = {}) = 0;
  // Asks the swarm to look again whether the connection is still needed.
  virtual void keep_alive_changed() = 0;
  // Closes the connection (every stream on it fails).
  virtual void close() = 0;
};

using ConnectionPtr = std::shared_ptr<ConnectionHandle>;

class Swarm;

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;

  // Protocol ids this handler takes inbound streams for; asked once, at registration.
  virtual std::vector<std::string> protocols() const = 0;

  virtual void on_registered(Swarm& swarm) { (void)swarm; }
  virtual void on_connection_established(const ConnectionPtr& conn) { (void)conn; }
  virtual void on_connection_closed(const ConnectionPtr& conn) { (void)conn; }
  // An inbound stream negotiated to one of protocols(); must not wait.
  virtual void on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) = 0;
  // Whether inbound streams of this handler keep their connection open
  // (false for protocols such as ping that must not keep idle peers).
  virtual bool inbound_streams_keep_alive() const { return true; }
  // Whether this handler still needs the connection.
  virtual bool keep_alive(const ConnectionPtr& conn) const {
    (void)conn;
    return false;
  }
  // A dial for `peer` (when known) failed, or was refused at once.
  virtual void on_dial_failure(const std::optional<PeerId>& peer, const DialError& error) {
    (void)peer;
    (void)error;
  }
  // Our listen addresses changed.
  virtual void on_listen_addrs_changed() {}
  // Addresses this handler knows for `peer` (Kademlia's routing table, say),
  // tried by a dial by peer id after those of the address book.
  virtual std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) const {
    (void)peer;
    return {};
  }
};

// ---- Transports beside TCP and QUIC (the circuit relay, relay/client.hpp).

class MuxedConnection;

// What a listener of a transport reports: a connection it accepted
// (authenticated and multiplexed), or an address it now listens on or no
// longer listens on.
struct TransportListenerEvent {
  struct Accepted {
    std::shared_ptr<MuxedConnection> connection;
  };
  struct NewAddress {
    Multiaddr address;
  };
  struct AddressExpired {
    Multiaddr address;
  };
  std::variant<Accepted, NewAddress, AddressExpired> value;
};

class TransportListener {
 public:
  virtual ~TransportListener() = default;
  // The next event; an error once the listener has ended (kind "closed"
  // after close()).
  virtual asio::awaitable<base::Result<TransportListenerEvent>> next() = 0;
  virtual void close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Whether this transport dials and listens on `addr`; asked before the
  // swarm's own TCP and QUIC.
  virtual bool handles(const Multiaddr& addr) const = 0;
  // Dials `addr` within `timeout`; with `expected`, another peer fails the dial.
  virtual asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> dial(const Multiaddr& addr,
                                                                               std::optional<PeerId> expected,
                                                                               std::chrono::milliseconds timeout) = 0;
  // Refuses only an address it cannot listen on at all; what happens later
  // (addresses gained or lost, failures) comes out of the listener.
  virtual base::Result<std::shared_ptr<TransportListener>> listen(const Multiaddr& addr) = 0;
};

struct SwarmConfig {
  // Bound on TCP connect + Noise + Yamux, or on the QUIC handshake, per dial
  // and per inbound connection: the whole upgrade, however slowly the remote
  // trickles its bytes.
  std::chrono::milliseconds upgrade_timeout{10'000};
  // How long a connection nobody needs stays open; 0 closes it at once.
  std::chrono::milliseconds idle_connection_timeout{0};
  int listen_backlog = 1024;
  // Inbound streams negotiating their protocol at once, per connection: a peer
  // that opens streams and never finishes multistream-select is held to this.
  size_t max_negotiating_inbound_streams = 128;
  // Capacity of the address book.
  size_t max_known_peers = 4096;
  // A dial with several addresses tries up to this many at once...
  size_t dial_concurrency = 8;
  // ...starting one every `dial_stagger` (or at once when one fails), so a
  // peer whose first address answers is not sent a burst of handshakes.
  std::chrono::milliseconds dial_stagger{100};
  // What remote peers may hold of us (connection_limits.hpp).
  ConnectionLimits limits;
  // How /dns, /dns4, /dns6 and /dnsaddr names are resolved when dialled
  // (dns_resolver.hpp); tests point `resolver.name_servers` at a fake server.
  dns::ResolverConfig resolver;
};

class Swarm {
 public:
  // Fails only when the Noise static key cannot be made or signed.
  static base::Result<std::unique_ptr<Swarm>> create(asio::any_io_executor ex, Keypair keypair,
                                                     SwarmConfig config, EventSink<SwarmEvent> sink);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const PeerId& local_peer_id() const;
  const Keypair& keypair() const;
  const asio::any_io_executor& executor() const;
  const SwarmConfig& config() const;

  // Registers a protocol handler; call before listening or dialling.
  void add_handler(std::shared_ptr<ProtocolHandler> handler);
  // Registers a further transport; call before listening or dialling. Its
  // inbound connections are held to the same limits as TCP's and QUIC's,
  // counted against the first IP address of their remote address.
  void add_transport(std::shared_ptr<Transport> transport);
  // Every protocol id some handler takes inbound streams for, in registration order.
  std::vector<std::string> supported_protocols() const;

  // Binds a TCP listener ("/ip4/A/tcp/P" or "/ip6/A/tcp/P", port 0 picks one)
  // or a QUIC one ("/ip4/A/udp/P/quic-v1", "/ip6/A/udp/P/quic-v1"), or hands
  // the address to a registered transport that handles it.
  // The addresses come out as NewListenAddr events (an unspecified address as
  // one event per local interface address).
  base::Result<ListenerId> listen_on(const Multiaddr& addr);
  bool remove_listener(ListenerId id);
  // Every address we listen on, plus external ones added by hand.
  std::vector<Multiaddr> listen_addresses() const;
  void add_external_address(Multiaddr addr);

  // Starts a dial. A refusal comes back at once; an accepted dial reports
  // later as ConnectionEstablished or OutgoingConnectionError carrying the
  // returned id. The addresses are tried concurrently (`dial_concurrency`,
  // `dial_stagger`), each within `upgrade_timeout`; the first to complete the
  // upgrade wins and the others are cancelled, and when all fail the error
  // names every address with its cause. Addresses are TCP or QUIC at an IP
  // ("/ip4/A/tcp/P", "/ip6/A/udp/P/quic-v1", ...) or at a host name
  // ("/dns4/H/tcp/P" takes its A records, "/dns6/..." its AAAA records,
  // "/dns/..." both), each optionally ending in /p2p/ID, or "/dnsaddr/H/p2p/ID"
  // (the TXT records of _dnsaddr.H that end in that /p2p/ID). A name is
  // resolved when its turn comes, within `upgrade_timeout`, and each address
  // found is tried as one more address of the dial (a connection's endpoint
  // is the resolved address). An address a registered transport handles
  // goes to that transport ("/.../p2p/RELAY/p2p-circuit/p2p/ID" to the relay
  // client). Other addresses are left out; a dial with none left is refused
  // ("Unsupported address: ...").
  //
  // When the dial names its peer (by id, or every address ends in the same
  // /p2p/), the swarm opens at most one connection to it from its side:
  //   - already connected: the id of that connection comes back and no event
  //     follows (nothing new happened). For a dial by address, only a
  //     connection we dialled counts: one the peer made to us does not show
  //     that it can be reached at an address of its own; and a relayed
  //     connection does not count for a dial to direct addresses (hole
  //     punching dials the peer it is already relayed to);
  //   - a dial to that peer in flight: it is joined, the id of that dial comes
  //     back (one Dialing event, one outcome event for both callers), and
  //     addresses it did not have are added to it;
  //   - connected meanwhile (for a dial by address: by a dial of ours): the
  //     dial tries no further address, and ends without an error event if
  //     the attempts under way fail.
  // A dial by address alone joins one in flight to exactly the same addresses.
  std::expected<ConnectionId, DialError> dial(DialOpts opts);

  // Reaches `peer` at `addr` (TCP or QUIC at an IP) on a connection of its
  // own, outside the swarm's table: connect and upgrade within
  // `upgrade_timeout`, then close it again. No event and no handler sees it,
  // and a connection we already have to the peer plays no part. For checks
  // of reachability at one address (AutoNAT's dial-back), which only a fresh
  // connection answers, and from a socket of its own, never the listening
  // one (see QuicTransport::dial). It takes a socket of the swarm's budget
  // while it lasts.
  asio::awaitable<base::Status> dial_back(Multiaddr addr, PeerId peer);

  bool is_connected(const PeerId& peer) const;
  size_t num_connected_peers() const;
  std::vector<PeerId> connected_peers() const;
  // Open connections to `peer` (empty when none).
  std::vector<ConnectionPtr> connections_to(const PeerId& peer) const;
  // Closes every connection to `peer`; false when there was none.
  bool disconnect(const PeerId& peer);

  AddressBook& address_book();
  const AddressBook& address_book() const;

  // How often each of `config().limits` bit so far.
  const LimitCounters& limit_counters() const;

  // Closes listeners and connections; events stop. Also done by the destructor.
  void shutdown();

  struct Impl;
  explicit Swarm(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace p2p

template <>
struct std::is_error_code_enum<p2p::DialError::Kind> : std::true_type {};

template <>
struct fmt::formatter<p2p::ConnectedPoint> : fmt::formatter<std::string_view> {
  auto format(const p2p::ConnectedPoint& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<p2p::DialError> : fmt::formatter<std::string_view> {
  auto format(const p2p::DialError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};

template <>
struct fmt::formatter<p2p::ConnectionId> : fmt::formatter<uint64_t> {
  auto format(p2p::ConnectionId id, fmt::format_context& ctx) const {
    return fmt::formatter<uint64_t>::format(id.value, ctx);
  }
};
