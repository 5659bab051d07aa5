// Identify: telling peers who we are, learning who they are
// ("/ipfs/id/1.0.0", push "/ipfs/id/push/1.0.0").
//
// On every new connection we open an identify stream and read the remote's
// Identify message; on the remote's identify streams we answer with ours
// (with the address we see it at as observedAddr). When our listen addresses
// change we push our message to every connected peer. A message whose public
// key does not give the connection's peer id is refused (an Error event), so
// what a peer claims about itself is always bound to the key it proved in
// the Noise handshake. Received listen addresses go to the address book.
// Pushes are bounded per peer (IdentifyConfig::push_burst).
//
// Our message also carries our signed peer record (RFC 0003, in an RFC 0002
// envelope): our listen addresses signed with our identity key, so peers can
// pass them on (gossipsub peer exchange) without being able to alter them.
// A received record is kept only once its signature verifies and it names
// the connection's peer; any other is dropped and the rest of the message
// still counts.
//
//   auto identify = std::make_shared<p2p::Identify>(p2p::IdentifyConfig{...}, sink);
//   swarm.add_handler(identify);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/keys.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/swarm.hpp"

namespace p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
// Largest Identify message we read; a larger length prefix ends the stream.
inline constexpr size_t kMaxIdentifyMessageSize = 8192;

// The Identify protobuf as it travels; every field optional.
struct IdentifyMessage {
  std::optional<std::string> protocol_version;
  std::optional<std::string> agent_version;
  std::optional<base::Bytes> public_key;  // the `PublicKey` protobuf
  std::vector<base::Bytes> listen_addrs;  // binary multiaddrs
  std::optional<base::Bytes> observed_addr;
  std::vector<std::string> protocols;
  std::optional<base::Bytes> signed_peer_record;  // kept opaque

  base::Bytes encode() const;
  // Never reads past `in`; malformed protobuf gives an error naming the fault.
  static base::Result<IdentifyMessage> decode(base::ByteView in);
};

// A peer's identification, checked and parsed.
struct IdentifyInfo {
  PublicKey public_key;
  std::string protocol_version;
  std::string agent_version;
  // Addresses that did not parse are left out.
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;
  // The peer's signed peer record (envelope bytes), present only once
  // verified: valid signature, and the record names this very peer.
  std::optional<base::Bytes> signed_peer_record;
};

struct IdentifyReceived {
  ConnectionId connection_id;
  PeerId peer_id;
  IdentifyInfo info;
};
// We answered the remote's identify request.
struct IdentifySent {
  ConnectionId connection_id;
  PeerId peer_id;
};
// We pushed our info to the remote.
struct IdentifyPushed {
  ConnectionId connection_id;
  PeerId peer_id;
};
struct IdentifyError {
  ConnectionId connection_id;
  PeerId peer_id;
  base::Error error;
};
using IdentifyEvent = std::variant<IdentifyReceived, IdentifySent, IdentifyPushed, IdentifyError>;

struct IdentifyConfig {
  std::string protocol_version = "/pellum/identify/1.0.0";
  std::string agent_version = "pellum-node/0.1.0";
  // Push our info to connected peers when our listen addresses change.
  bool push_listen_addr_updates = true;
  // Bound on one identify exchange.
  std::chrono::milliseconds timeout{10'000};
  // Pushes a peer may make: one read at a time, `push_burst` in a row, then
  // one more each `push_interval`. A peer pushes when what it announces
  // changes, a few times at start and rarely after; further pushes are reset
  // unread, so a peer that keeps pushing cannot keep us (and the node's log)
  // busy at its pace.
  size_t push_burst = 4;
  std::chrono::milliseconds push_interval{5'000};
};

class Identify : public ProtocolHandler, public std::enable_shared_from_this<Identify> {
 public:
  Identify(IdentifyConfig config, EventSink<IdentifyEvent> sink);

  std::vector<std::string> protocols() const override;
  void on_registered(Swarm& swarm) override;
  void on_connection_established(const ConnectionPtr& conn) override;
  void on_connection_closed(const ConnectionPtr& conn) override;
  void on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) override;
  void on_listen_addrs_changed() override;

  // The message we send on `conn` now, with our signed peer record.
  IdentifyMessage local_message(const ConnectionPtr& conn) const;
  // Our signed peer record for our current listen addresses, sealed anew
  // (with a higher seq) whenever they changed since the last one.
  base::Bytes local_peer_record() const;
  // Pushes our info on every open connection.
  void push_all();
  // The last info received from `peer` on any connection.
  const IdentifyInfo* info(const PeerId& peer) const;

  // Checks `msg` against the peer the connection authenticated and parses it.
  // `previous` fills the fields a push leaves out. A peer record that does
  // not verify is left out (the previous one, if any, stays).
  static base::Result<IdentifyInfo> check(const IdentifyMessage& msg, const PeerId& peer,
                                          const IdentifyInfo* previous);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Reads one varint-length-prefixed message (at most `limit` bytes of body).
asio::awaitable<base::Result<base::Bytes>> read_length_prefixed(Stream& s, size_t limit);
asio::awaitable<base::Status> write_length_prefixed(Stream& s, base::ByteView body);

}  // namespace p2p
