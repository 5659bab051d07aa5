// The swarm's core: its state (swarm_impl.hpp), the ordered outbox of swarm
// events, the handlers and transports registered with it, and the public
// face, which hands each call to the part that owns it: the dialer
// (dialer.cpp), the listeners (listeners.cpp) or the connection table
// (connection_table.cpp).
#include "p2p/swarm.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <utility>

#include "core/libp2p_log.hpp"
#include "swarm_impl.hpp"

namespace p2p {

// The reference points into this object and is valid only as long as it lives. For an inbound
// connection the remote side is the send-back address, not the local one we listened on.
const Multiaddr& ConnectedPoint::remote_address() const {
  if (const auto* d = std::get_if<DialerEndpoint>(&value)) return d->address;
  return std::get<ListenerEndpoint>(value).send_back_addr;
}

// Doubled braces are the formatter's escape for single ones, so a dialer with address A prints as
// "Dialer { address: A }".
std::string ConnectedPoint::to_string() const {
  if (const auto* d = std::get_if<DialerEndpoint>(&value)) return fmt::format("Dialer {{ address: {} }}", d->address);
  const auto& l = std::get<ListenerEndpoint>(value);
  return fmt::format("Listener {{ local_addr: {}, send_back_addr: {} }}", l.local_addr, l.send_back_addr);
}

DialOpts DialOpts::address(Multiaddr addr) {
  DialOpts o;
  o.addresses.push_back(std::move(addr));
  return o;
}

// The extra addresses may be left out, as the request-response dials do, and the dial then names
// the peer alone.
DialOpts DialOpts::peer(PeerId id, std::vector<Multiaddr> extra) {
  DialOpts o;
  o.peer_id = std::move(id);
  o.addresses = std::move(extra);
  return o;
}

// ---- events

void Swarm::Impl::emit(SwarmEvent ev) {
  // shutdown sets this flag before it takes the parts down, so events raised by that work are
  // discarded here.
  if (stopped) return;
  // Connections come and go within the connection limits, so their events
  // are bounded by those; failed upgrades are not (a flood of garbage makes
  // one each), and they only inform.
  bool informative = std::holds_alternative<IncomingConnectionError>(ev) || std::holds_alternative<ListenerError>(ev);
  // Only the two informative kinds are dropped. With a limit of 100 and 100 events queued, a
  // ListenerError is lost, while an event of another kind is still queued as number 101.
  if (informative && outbox.size() >= config.limits.max_pending_events) {
    events_dropped.bite(kLog, fmt::format("swarm events not yet taken ({})", config.limits.max_pending_events),
                        "dropped an event about a failed inbound connection or a listener error");
    return;
  }
  outbox.push_back(std::move(ev));
  // A single pump at a time is what keeps events in order. The flag is set before the spawn, so an
  // emit from a sink that is already running finds it set and only queues its event.
  if (!pumping) {
    pumping = true;
    asio::co_spawn(ex, pump(shared_from_this()), asio::detached);
  }
}

// Delivers events one by one, waiting for the sink to finish with each. `self` keeps Impl alive
// meanwhile, even if the Swarm is destroyed.
asio::awaitable<void> Swarm::Impl::pump([[maybe_unused]] std::shared_ptr<Impl> self) {
  while (!outbox.empty() && !stopped) {
    // Taken out of the queue before the wait, because the sink may emit more events or shut the
    // swarm down, which clears the queue.
    SwarmEvent ev = std::move(outbox.front());
    outbox.pop_front();
    co_await sink(std::move(ev));
  }
  // Nothing suspends between the failed loop test and this line, so an event cannot slip in
  // unseen; the next emit starts a new pump.
  pumping = false;
}

// ---- limits

void Swarm::Impl::note_refusal(detail::ConnectionAccount::Refusal why, const Multiaddr& from) {
  using R = detail::ConnectionAccount::Refusal;
  const auto& l = config.limits;
  auto detail = fmt::format("refused a connection from {}", from);
  switch (why) {
    case R::inbound:
      inbound_refused.bite(kLog, fmt::format("inbound connections ({})", l.max_inbound), detail);
      break;
    case R::inbound_per_ip:
      per_ip_refused.bite(kLog, fmt::format("inbound connections per IP address ({})", l.max_inbound_per_ip), detail);
      break;
    case R::upgrading:
      upgrading_refused.bite(kLog, fmt::format("inbound connections upgrading at once ({})", l.max_upgrading), detail);
      break;
    case R::sockets:
      sockets_refused.bite(kLog, fmt::format("sockets of the swarm ({})", l.max_sockets), detail);
      break;
  }
}

// Uses the same notice as a refusal for upgrading, so that counter covers both newcomers turned
// away and older upgrades cut off in their favour.
void Swarm::Impl::note_eviction(const detail::ConnectionAccount::Eviction& e, const Multiaddr& from) {
  const char* step = "";
  switch (e.step) {
    case UpgradeStep::opened:
      step = "nothing agreed yet";
      break;
    case UpgradeStep::securing:
      step = "in its Noise handshake";
      break;
    case UpgradeStep::multiplexing:
      step = "negotiating its muxer";
      break;
  }
  upgrading_refused.bite(kLog, fmt::format("inbound connections upgrading at once ({})", config.limits.max_upgrading),
                         fmt::format("cut off the upgrade from {} ({}) for a connection from {}", e.ip.to_string(),
                                     step, from));
}

// Starts from the defaults and fits the multiplexer to the swarm's limits. With 100 streams
// allowed and a backlog of 20, Yamux accepts 120. The unwritten bytes take the smaller of the two
// bounds, so a generous swarm limit does not raise the Yamux default.
UpgradeOptions Swarm::Impl::upgrade_options(std::chrono::milliseconds timeout) const {
  UpgradeOptions o;
  o.timeout = timeout;
  // The multiplexer lets the streams the swarm allows through, and those
  // waiting for the swarm to take them, before it calls the remote a
  // protocol breaker.
  o.yamux.max_streams = config.limits.max_streams_per_connection + o.yamux.max_ack_backlog;
  // What Yamux keeps queued once a write has returned is outside the swarm's
  // count of bytes being written; it holds no more than the swarm allows.
  o.yamux.max_unwritten_bytes = std::min(o.yamux.max_unwritten_bytes, config.limits.max_queued_bytes_per_connection);
  o.yamux.max_buffered_bytes = config.limits.max_buffered_bytes_per_connection;
  // One budget object is shared by the connections, so it bounds their sum, while the line above
  // bounds each one alone.
  o.yamux.budget = yamux_budget;
  return o;
}


// ---- Swarm

Swarm::Swarm(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The steps that can fail come first, so an error returns before an Impl exists.
base::Result<std::unique_ptr<Swarm>> Swarm::create(asio::any_io_executor ex, Keypair keypair, SwarmConfig config,
                                                   EventSink<SwarmEvent> sink) {
  auto noise = NoiseConfig::create(keypair);
  if (!noise) return base::fail("cannot create the Noise configuration", std::move(noise.error()));
  QuicConfig quic_config;
  // QUIC gets its limits here because upgrade_options sets only the timeout and the Yamux values.
  quic_config.handshake_timeout = config.upgrade_timeout;
  quic_config.max_pending_handshakes = config.limits.max_upgrading;
  quic_config.max_streams = config.limits.max_streams_per_connection;
  auto quic = QuicTransport::create(ex, keypair, quic_config);
  if (!quic) return std::unexpected(quic.error());
  // The executor and the key pair are moved only now, since the QUIC transport was created from
  // them above.
  auto impl = std::make_shared<Impl>(std::move(ex), std::move(keypair), std::move(*noise), std::move(*quic), config,
                                     std::move(sink));
  return std::unique_ptr<Swarm>(new Swarm(std::move(impl)));
}

// Running tasks share ownership of Impl, so letting go of the pointer alone would not stop them.
Swarm::~Swarm() { shutdown(); }

const PeerId& Swarm::local_peer_id() const { return impl_->local_peer; }
const Keypair& Swarm::keypair() const { return impl_->keypair; }
const asio::any_io_executor& Swarm::executor() const { return impl_->ex; }
const SwarmConfig& Swarm::config() const { return impl_->config; }
AddressBook& Swarm::address_book() { return impl_->book; }
const AddressBook& Swarm::address_book() const { return impl_->book; }
const LimitCounters& Swarm::limit_counters() const { return impl_->counters; }

// A handler is kept and told of its registration even when it offers no protocols or when others
// already hold all of them; it then gets no entry in the protocol map.
void Swarm::add_handler(std::shared_ptr<ProtocolHandler> handler) {
  for (auto& p : handler->protocols()) {
    if (impl_->by_protocol.contains(p)) {
      kLog.warn("protocol {} registered twice; the first handler keeps it", p);
      continue;
    }
    // The map holds bare pointers and `handlers` owns the objects, so the two must be cleared
    // together, as shutdown does.
    impl_->by_protocol.emplace(p, handler.get());
    impl_->protocols.push_back(p);
  }
  impl_->handlers.push_back(handler);
  handler->on_registered(*this);
}

std::vector<std::string> Swarm::supported_protocols() const { return impl_->protocols; }

// The order of registration matters: transport_for returns the first transport that handles an
// address.
void Swarm::add_transport(std::shared_ptr<Transport> transport) { impl_->transports.push_back(std::move(transport)); }

base::Result<ListenerId> Swarm::listen_on(const Multiaddr& addr) { return impl_->listeners.listen_on(addr); }
bool Swarm::remove_listener(ListenerId id) { return impl_->listeners.remove(id); }
std::vector<Multiaddr> Swarm::listen_addresses() const { return impl_->listeners.addresses(); }
void Swarm::add_external_address(Multiaddr addr) { impl_->listeners.add_external(std::move(addr)); }

std::expected<ConnectionId, DialError> Swarm::dial(DialOpts opts) { return impl_->dialer.dial(std::move(opts)); }

asio::awaitable<base::Status> Swarm::dial_back(Multiaddr addr, PeerId peer) {
  // The frame holds the state, not the swarm: the swarm may go while we wait.
  auto impl = impl_;
  co_return co_await impl->dialer.dial_back(impl, std::move(addr), std::move(peer));
}

bool Swarm::is_connected(const PeerId& peer) const { return impl_->connections.is_connected(peer); }
size_t Swarm::num_connected_peers() const { return impl_->connections.num_connected_peers(); }
std::vector<PeerId> Swarm::connected_peers() const { return impl_->connections.connected_peers(); }
std::vector<ConnectionPtr> Swarm::connections_to(const PeerId& peer) const {
  return impl_->connections.connections_to(peer);
}
bool Swarm::disconnect(const PeerId& peer) { return impl_->connections.disconnect(peer); }

// May be called more than once, for instance by the owner and then by the destructor; later calls
// return at once.
void Swarm::shutdown() {
  auto& s = *impl_;
  if (s.stopped) return;
  // Set first, so that emit ignores what the steps below raise and the pump stops after the event
  // it is delivering.
  s.stopped = true;
  s.listeners.close_all();
  s.connections.abort_all();
  s.dialer.cancel_all();
  s.handlers.clear();
  s.transports.clear();
  s.by_protocol.clear();
  // Events not yet handed to the sink are lost. One already being delivered was moved out of the
  // queue and is not touched.
  s.outbox.clear();
}

}  // namespace p2p
