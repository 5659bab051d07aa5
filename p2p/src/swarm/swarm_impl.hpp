// The swarm's shared state: what the dialer, the listeners and the
// connection table all use (the keys, the configuration, the transports, the
// handlers and their protocols, the connection account and its notices), the
// ordered outbox of swarm events, and the three parts themselves.
//
// Tasks of the parts hold a `shared_ptr<Impl>` for as long as they run, so
// the parts (members of Impl) outlive every task that uses them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection_account.hpp"
#include "connection_table.hpp"
#include "dialer.hpp"
#include "limit_notice.hpp"
#include "listeners.hpp"
#include "p2p/address_book.hpp"
#include "p2p/dns_resolver.hpp"
#include "p2p/noise.hpp"
#include "p2p/quic.hpp"
#include "p2p/swarm.hpp"
#include "p2p/upgrade.hpp"

namespace p2p {

struct Swarm::Impl : std::enable_shared_from_this<Swarm::Impl> {
  Impl(asio::any_io_executor e, Keypair kp, NoiseConfig n, std::shared_ptr<QuicTransport> q, SwarmConfig c,
       EventSink<SwarmEvent> s)
      : ex(std::move(e)),
        keypair(std::move(kp)),
        local_peer(PeerId::from_public_key(keypair.public_key())),
        noise(std::move(n)),
        quic(std::move(q)),
        resolver(dns::Resolver::create(ex, c.resolver)),
        config(c),
        sink(std::move(s)),
        book(c.max_known_peers),
        account(c.limits),
        yamux_budget(std::make_shared<YamuxBufferBudget>(c.limits.max_buffered_bytes, c.limits.min_buffered_share)),
        listeners(*this),
        connections(*this),
        dialer(*this) {}

  asio::any_io_executor ex;
  Keypair keypair;
  PeerId local_peer;
  NoiseConfig noise;
  std::shared_ptr<QuicTransport> quic;
  std::shared_ptr<dns::Resolver> resolver;
  SwarmConfig config;
  EventSink<SwarmEvent> sink;
  AddressBook book;
  bool stopped = false;

  detail::ConnectionAccount account;
  // What the multiplexers of all connections hold for their streams.
  std::shared_ptr<YamuxBufferBudget> yamux_budget;
  LimitCounters counters;
  detail::LimitNotice inbound_refused{counters.inbound};
  detail::LimitNotice per_ip_refused{counters.inbound_per_ip};
  detail::LimitNotice upgrading_refused{counters.upgrading};
  detail::LimitNotice sockets_refused{counters.sockets};
  detail::LimitNotice conn_streams_refused{counters.streams_per_connection};
  detail::LimitNotice peer_streams_refused{counters.streams_per_peer};
  detail::LimitNotice writes_held{counters.queued_bytes};
  detail::LimitNotice events_dropped{counters.dropped_events};

  std::vector<std::shared_ptr<ProtocolHandler>> handlers;
  std::vector<std::shared_ptr<Transport>> transports;
  Transport* transport_for(const Multiaddr& addr) const {
    for (const auto& t : transports)
      if (t->handles(addr)) return t.get();
    return nullptr;
  }
  std::vector<std::string> protocols;
  std::unordered_map<std::string, ProtocolHandler*> by_protocol;

  // Connections, dials and listeners draw their ids from one sequence.
  uint64_t next_id = 1;
  ConnectionId new_connection_id() { return ConnectionId{next_id++}; }
  ListenerId new_listener_id() { return ListenerId{next_id++}; }

  // The parts, after everything they use: they go first (connections hold
  // tickets of the account).
  detail::Listeners listeners;
  detail::ConnectionTable connections;
  detail::Dialer dialer;

  // Swarm events go out in order through one pump task.
  std::deque<SwarmEvent> outbox;
  bool pumping = false;

  void emit(SwarmEvent ev);
  asio::awaitable<void> pump(std::shared_ptr<Impl> self);

  // Notes why an inbound connection from `from` was refused.
  void note_refusal(detail::ConnectionAccount::Refusal why, const Multiaddr& from);
  // Notes that an upgrade was cut off to make room for a connection from `from`.
  void note_eviction(const detail::ConnectionAccount::Eviction& e, const Multiaddr& from);
  UpgradeOptions upgrade_options(std::chrono::milliseconds timeout) const;
};

}  // namespace p2p
