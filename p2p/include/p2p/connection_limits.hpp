// ConnectionLimits: what remote peers, alone or together, may hold of a swarm.
//
// A public node accepts connections from anyone, so everything a remote can
// make it keep is bounded: inbound connections in total and per IP address,
// connections still in their upgrade (multistream, Noise, Yamux) at once,
// streams per connection and per peer, bytes of writes queued on one
// connection, bytes the multiplexer holds for streams per connection and in
// all, and the sockets (file descriptors) of the swarm altogether.
// The swarm enforces them for every connection whatever its transport; what
// bites is counted (`LimitCounters`, from `Swarm::limit_counters()`) and
// logged once, then at most once a minute while it keeps biting.
//
//   (void)p2p::raise_open_file_limit();                // at start-up
//   p2p::SwarmConfig cfg;
//   cfg.limits.max_inbound_per_ip = 4;                 // a stricter node
//   cfg.limits.max_sockets = p2p::socket_budget(p2p::open_file_limit());
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/error.hpp"

namespace p2p {

struct ConnectionLimits {
  // Inbound connections, upgrading or established. Past it a new one is
  // closed as soon as it is accepted.
  size_t max_inbound = 1024;
  // Inbound connections from one IP address.
  size_t max_inbound_per_ip = 16;
  // Inbound connections still upgrading at once. With all of them taken, a
  // new connection takes the place of the upgrade that has come least far
  // (of those, the one waiting longest), which is cut off: a crowd that
  // connects and stalls cuts its own members short and cannot keep out a
  // peer that goes through its upgrade promptly. Upgraded connections hold
  // no slot and are never cut off for one. QUIC bounds its pending
  // handshakes by the same number.
  size_t max_upgrading = 128;
  // Streams open on one connection (negotiating or in use), in both
  // directions; a further inbound stream is reset, an outbound one fails.
  size_t max_streams_per_connection = 256;
  // The same over every connection to one peer.
  size_t max_streams_per_peer = 512;
  // Bytes being written on one connection. A write that would go past it
  // waits until earlier writes are out (a remote that stops reading holds
  // its writers, not our memory); a write alone on the connection always goes.
  // The multiplexer may keep as much again queued after a write returns.
  size_t max_queued_bytes_per_connection = 4 * 1024 * 1024;
  // Bytes the multiplexer holds for the streams of one connection: data
  // received and not yet read, frames queued and not yet written. Past it
  // the connection's streams holding the most are reset. Streams that are
  // read as their data comes hold a window (256 KiB) at the most.
  size_t max_buffered_bytes_per_connection = 8 * 1024 * 1024;
  // The same over all connections together. While more is held, a
  // connection holding more than an even share of it (at least
  // `min_buffered_share`) resets its streams until it holds its share.
  size_t max_buffered_bytes = 64 * 1024 * 1024;
  size_t min_buffered_share = 1024 * 1024;
  // Sockets of the swarm, inbound and outbound together: the share of the
  // process's file descriptors the swarm may use (see `socket_budget`). A
  // QUIC dial that leaves from a listener's socket opens none.
  size_t max_sockets = std::numeric_limits<size_t>::max();
  // Events not yet taken by the swarm's event sink. Past it, events that only
  // inform (failed inbound upgrades, listener errors) are dropped; the others
  // are bounded by the connection limits themselves.
  size_t max_pending_events = 4096;
};

// How often each limit bit (a connection or stream refused, a write held).
struct LimitCounters {
  uint64_t inbound = 0;
  uint64_t inbound_per_ip = 0;
  uint64_t upgrading = 0;  // an upgrade cut off for a newcomer (a refusal when none could be)
  uint64_t sockets = 0;
  uint64_t streams_per_connection = 0;
  uint64_t streams_per_peer = 0;
  uint64_t queued_bytes = 0;
  uint64_t dropped_events = 0;
};

// The sockets a swarm may have when the process may open `fd_limit` file
// descriptors: what is left after a reserve for everything else the process
// does (its API server first of all), a quarter of the limit but at least
// 64, so that a flood of peers cannot starve it.
size_t socket_budget(size_t fd_limit);

// The process's soft limit on open files.
size_t open_file_limit();
// Raises that soft limit to the hard limit, as a long-lived server should at
// start-up (the soft default, often 1024, is far below what the system
// allows a process); returns the limit now in force.
base::Result<size_t> raise_open_file_limit();

}  // namespace p2p
