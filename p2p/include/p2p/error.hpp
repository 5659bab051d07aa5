// The kinds of error the peer-to-peer stack raises: what a caller decides on
// when a dial, stream, decoder or protocol exchange fails.
//
//   auto opened = co_await conn.open_stream(protocols);
//   if (!opened && opened.error().root_kind() == p2p::Errc::unsupported_protocol) ...
//
// One list for the whole stack, because kinds travel up through its layers:
// a "closed" or "timeout" from yamux or QUIC reaches the swarm, a
// "peer_mismatch" from noise reaches the dialler, and each is decided on
// where it lands. A kind's short name (`base::kind_name`) is the text the
// test peers print. Gossipsub's publish refusals (`gossipsub::PublishError`)
// and the swarm's dial outcomes (`DialError::Kind`) have enums of their own.
#pragma once

#include <string_view>
#include <system_error>

namespace p2p {

enum class Errc {
  // Connections and streams.
  closed = 1,  // the connection, stream, listener or swarm is gone
  reset,       // the stream was reset, by us or by the peer
  io,          // the transport failed under a read or write
  limit,       // a bound on streams, connections, lookups or a backlog
  timeout,     // no answer within the deadline
  aborted,     // the component shut down while the call waited
  // Negotiation and security.
  unsupported,           // an address or transport this stack does not handle
  unsupported_protocol,  // the peer speaks none of the protocols offered
  protocol,              // the peer broke the wire protocol
  handshake,             // the QUIC handshake failed
  alpn,                  // the QUIC peer did not agree on libp2p's ALPN
  certificate,           // the peer's TLS certificate is refused
  peer_mismatch,         // the remote authenticated as another peer
  peer_id_mismatch,      // a signed record names a peer its key does not give
  invalid_signature,     // a signature does not verify
  wrong_payload_type,    // a signed envelope holds another kind of record
  // Decoding what a peer sent.
  malformed,       // a message, record or certificate does not parse
  truncated,       // the input ends inside an item
  too_large,       // an item longer than its format allows
  overlong,        // a varint not minimally encoded
  invalid,         // well formed but not acceptable (a key, an echo)
  bad_message,     // a hole-punching message that cannot be used
  bad_request,     // an AutoNAT request that cannot be served
  bad_response,    // an AutoNAT answer that cannot be used
  too_many_peers,  // a Kademlia message listing more peers than kept
  // Names.
  invalid_name,    // not a DNS name
  not_found,       // no such name, record, key or provider
  server_failure,  // no name server gave a usable answer
  busy,            // too many lookups already wait
  // Kademlia.
  store_full,  // the record or provider store holds all it keeps
  no_peers,    // no peer to ask
  dial,        // the peer to ask could not be reached
  // Relays, AutoNAT and hole punching.
  refused,            // the relay or AutoNAT server said no
  relay_unreachable,  // no connection to the relay
  data_limit,         // a circuit carried all the bytes it may
  duration_limit,     // a circuit lived as long as it may
  dial_error,         // the AutoNAT server could not dial us back
  no_server,          // no AutoNAT server to ask
  no_addresses,       // no address to ask about or to punch to
  // Added later; the values above stay as they are.
  cancelled,  // the caller gave up on a dial in progress
};

std::string_view name_of(Errc kind);
std::error_code make_error_code(Errc kind);

}  // namespace p2p

template <>
struct std::is_error_code_enum<p2p::Errc> : std::true_type {};
