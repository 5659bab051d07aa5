/*
 * Sorts the events of the network layers to their handlers and keeps what is learnt about peers
 * from them. Identify ties an agent to its peer, which handle_ping later needs to name the agent
 * in a latency report. Gossip messages and bilateral requests go on to their own handlers, and the
 * gossip verdict is handed back to the swarm. The per-peer maps filled here are emptied again in
 * handle_swarm_event as connections close, and the injected rate clock paces both the failure
 * lines and the latency reports.
 */
#include "core/inbound.hpp"

#include "core/aggregator_records.hpp"
#include "core/gate.hpp"
#include "core/node_log.hpp"

#include "base/text.hpp"

namespace node {

// The branch is picked at compile time for each alternative of the variant, and an alternative
// without a branch is dropped silently. Gossip and request events are moved on because their
// handlers take them by value and pass parts along, such as the response channel.
void InboundHandlers::handle_behaviour_event(network::PellumSwarm& swarm, network::PellumBehaviourEvent event) {
  std::visit(
      [&](auto&& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, network::GossipsubBehaviourEvent>) {
          handle_gossipsub(swarm, std::move(ev.event));
        } else if constexpr (std::is_same_v<T, network::KademliaBehaviourEvent>) {
          if (auto* r = std::get_if<p2p::kad::RoutingUpdated>(&ev.event)) kLog.debug("Kademlia routing updated: {}", r->peer);
        } else if constexpr (std::is_same_v<T, network::MdnsBehaviourEvent>) {
          handle_mdns(swarm, ev.event);
        } else if constexpr (std::is_same_v<T, network::IdentifyBehaviourEvent>) {
          handle_identify(swarm, ev.event);
        } else if constexpr (std::is_same_v<T, network::RequestResponseBehaviourEvent>) {
          handle_request_response(swarm, std::move(ev.event));
        } else if constexpr (std::is_same_v<T, network::RelayBehaviourEvent>) {
          handle_relay(ev.event);
        } else if constexpr (std::is_same_v<T, network::RelayClientBehaviourEvent>) {
          handle_relay_client(ev.event);
        } else if constexpr (std::is_same_v<T, network::DcutrBehaviourEvent>) {
          if (ev.event.result)
            kLog.info("dcutr: direct connection established with {}", ev.event.remote);
          else
            kLog.debug("dcutr: upgrade failed with {}: {}", ev.event.remote, ev.event.result.error().to_string());
        } else if constexpr (std::is_same_v<T, network::AutonatBehaviourEvent>) {
          // Probes of ours and answers to peers are the AutoNAT layer's own business.
          if (auto* s = std::get_if<p2p::AutonatStatusChanged>(&ev.event))
            kLog.info("AutoNAT status: {} → {}", s->old_status, s->new_status);
        } else if constexpr (std::is_same_v<T, network::PingBehaviourEvent>) {
          handle_ping(ev.event);
        }
      },
      std::move(event));
}

void InboundHandlers::handle_gossipsub(network::PellumSwarm& swarm, p2p::gossipsub::GossipsubEvent ev) {
  if (auto* m = std::get_if<p2p::gossipsub::MessageEvent>(&ev)) {
    // The verdict is reported for each message, whatever it is, under the same id and relaying
    // peer that came with the message, so that the swarm can match the two.
    auto verdict = handle_pubsub_message(m->propagation_source, m->message);
    swarm.report_validation_result(m->message_id, m->propagation_source, verdict);
  } else if (auto* s = std::get_if<p2p::gossipsub::SubscribedEvent>(&ev)) {
    kLog.debug("{} subscribed to {}", s->peer, s->topic);
    // Broadcasts are queued when a topic has too few peers, and a new subscriber may end that, so
    // the queue is tried again here.
    t_.outbound.flush_pending_broadcasts(swarm);
  }
}

void InboundHandlers::handle_mdns(network::PellumSwarm& swarm, const p2p::mdns::MdnsEvent& ev) {
  if (const auto* d = std::get_if<p2p::mdns::Discovered>(&ev)) {
    for (const auto& [peer, addr] : d->peers) {
      kLog.info("mDNS discovered {} at {}", peer, addr);
      // The address goes in before the dial, because the dial names only the peer and has to find
      // an address for it.
      swarm.add_address(peer, addr);
      if (auto dialled = swarm.dial(p2p::DialOpts::peer(peer)); !dialled)
        kLog.debug("mDNS dial of {} refused: {}", peer, dialled.error());
    }
  } else if (const auto* x = std::get_if<p2p::mdns::Expired>(&ev)) {
    // Nothing is removed: the tables keep what they learnt.
    for (const auto& [peer, addr] : x->peers) kLog.debug("mDNS expired {}", peer);
  }
}

void InboundHandlers::handle_identify(network::PellumSwarm& swarm, const p2p::IdentifyEvent& ev) {
  const auto* rec = std::get_if<p2p::IdentifyReceived>(&ev);
  if (rec == nullptr) return;
  // The agent text is the peer's to choose, its length too: the line shows
  // a bounded, quoted prefix of it.
  kLog.info("Identified {}: agent={}", rec->peer_id,
            base::debug_quote_prefix(rec->info.agent_version, kMaxQuotedPeerText));
  // Addresses belong to the peer id and not to an agent, so they are added whatever the key checks
  // below decide.
  for (const auto& addr : rec->info.listen_addrs) swarm.add_address(rec->peer_id, addr);
  // A key that does not name the connection's peer binds nothing.
  if (!rec->peer_id.matches(rec->info.public_key)) return;
  // Only an Ed25519 key can be an agent id. Another key type, or bytes that gate::valid_point
  // refuses, leaves the peer without an agent.
  auto key = rec->info.public_key.as_ed25519();
  if (!key || !gate::valid_point(*key)) return;
  kLog.info("Identify: mapping agent {} → peer {}", hex(*key), rec->peer_id);
  // The key is passed as the agent id here and as both id and verifying key in the next call,
  // since the two are the same bytes.
  t_.peers.register_peer(*key, rec->peer_id);
  t_.peers.set_verifying_key(*key, *key);
}

void InboundHandlers::handle_request_response(network::PellumSwarm& swarm, p2p::RequestResponseEvent ev) {
  if (auto* m = std::get_if<p2p::RequestResponseMessage>(&ev)) {
    if (auto* req = std::get_if<p2p::InboundRequest>(&m->message)) {
      handle_bilateral_request(swarm, m->peer, std::move(req->request), std::move(req->channel));
    } else if (auto* resp = std::get_if<p2p::OutboundResponse>(&m->message)) {
      // The text costs an allocation and a loop over the response, so it is built only when trace
      // lines are on. The answer "ACK" shows as [65, 67, 75].
      if (kLog.enabled(base::LogLevel::trace)) {
        std::string list = "[";
        for (size_t i = 0; i < resp->response.size(); ++i) {
          if (i) list += ", ";
          list += std::to_string(resp->response[i]);
        }
        list += "]";
        kLog.trace("Bilateral ACK from {}: {}", m->peer, list);
      }
    }
  } else if (auto* of = std::get_if<p2p::RequestResponseOutboundFailure>(&ev)) {
    kLog.warn("Bilateral outbound failure to {}: {}", of->peer, of->error);
  } else if (auto* inf = std::get_if<p2p::RequestResponseInboundFailure>(&ev)) {
    // A peer fails its streams as fast as it opens them: its first failure
    // gets a line, later ones one a minute that counts them.
    auto& notice = inbound_failure_notices_.try_emplace(inf->peer).first->second;
    if (auto line = notice.bite(rate_clock_())) {
      if (!line->since_last)
        kLog.warn("Bilateral inbound failure from {}: {}", inf->peer, inf->error);
      else
        kLog.warn("Bilateral inbound failure from {}: {} ({} failure(s) from this peer in the last {} s)", inf->peer,
                  inf->error, line->bites,
                  std::chrono::duration_cast<std::chrono::seconds>(*line->since_last).count());
    }
  }
}

void InboundHandlers::handle_relay(const p2p::relay::ServerEvent& ev) {
  if (const auto* r = std::get_if<p2p::relay::ReservationAccepted>(&ev)) {
    kLog.info("Relay: reservation accepted from {}", r->peer);
  } else if (const auto* o = std::get_if<p2p::relay::CircuitOpened>(&ev)) {
    kLog.debug("Relay: circuit opened {} → {}", o->src, o->dst);
  } else if (const auto* c = std::get_if<p2p::relay::CircuitClosed>(&ev)) {
    kLog.debug("Relay: circuit closed {} → {}", c->src, c->dst);
  }
}

void InboundHandlers::handle_relay_client(const p2p::relay::ClientEvent& ev) {
  if (const auto* r = std::get_if<p2p::relay::RelayReservationAccepted>(&ev)) {
    kLog.info("Circuit relay reservation accepted by {}", r->relay);
  } else if (const auto* o = std::get_if<p2p::relay::OutboundCircuitEstablished>(&ev)) {
    kLog.debug("Relay circuit established via {}", o->relay);
  } else if (const auto* i = std::get_if<p2p::relay::InboundCircuitEstablished>(&ev)) {
    kLog.debug("Inbound relay circuit from {}", i->src);
  }
}

// Turns a successful ping into a latency record. It needs a configured region and a peer already
// tied to an agent; without either the ping is ignored and uses up no reporting interval.
void InboundHandlers::handle_ping(const p2p::PingEvent& ev) {
  if (!ev.result) return;
  if (!t_.config.node_region) return;
  auto agent = t_.peers.agent_id_for_peer(ev.peer);
  if (!agent) return;
  auto now = rate_clock_();
  if (auto it = latency_reports_.find(ev.peer); it != latency_reports_.end()) {
    // One report a peer in 60 s: after one at 0 s, pings at 15, 30 and 45 s are skipped, and one
    // at exactly 60 s is reported.
    if (now - it->second < std::chrono::seconds(60)) return;
  }
  // The cast cuts towards zero: 12.7 ms is reported as 12, and anything under a millisecond as 0.
  auto rtt_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*ev.result).count());
  t_.aggregator.push(aggregator_record::latency(*agent, *t_.config.node_region, rtt_ms, t_.slot));
  latency_reports_[ev.peer] = now;
  kLog.debug("Latency: agent={} region={} rtt={}ms", hex(*agent), *t_.config.node_region, rtt_ms);
}

void InboundHandlers::handle_swarm_event(network::PellumSwarm& swarm, const p2p::SwarmEvent& event) {
  (void)swarm;
  if (auto* e = std::get_if<p2p::ConnectionEstablished>(&event)) {
    kLog.debug("Connected to {} via {}", e->peer_id, e->endpoint);
    // On a relayed connection the remote address leads through the relay, so its IP would not be
    // the peer's own.
    if (!e->endpoint.is_relayed()) {
      for (const auto& c : e->endpoint.remote_address().components()) {
        if (auto ip = c.ip_address()) {
          // The first IP component wins, and a later direct connection replaces the address kept
          // for the peer.
          peer_addresses_[e->peer_id] = *ip;
          break;
        }
      }
    }
  } else if (auto* c = std::get_if<p2p::ConnectionClosed>(&event)) {
    kLog.debug("Disconnected from {}", c->peer_id);
    // This goes on every close, even with other connections left, so the next ping may report
    // before its 60 s are over.
    latency_reports_.erase(c->peer_id);
    // The address and the notices describe the peer and not one connection, so they stay until its
    // last connection is gone. Dropping them then keeps the maps from growing with every peer ever
    // met.
    if (c->num_established == 0) {
      peer_addresses_.erase(c->peer_id);
      refusal_notices_.erase(c->peer_id);
      inbound_failure_notices_.erase(c->peer_id);
    }
  } else if (auto* o = std::get_if<p2p::OutgoingConnectionError>(&event)) {
    // The peer is optional in this event; the line then shows "None".
    kLog.warn("Outgoing connection error to {}: {}", o->peer_id ? fmt::format("Some({})", *o->peer_id) : "None",
              o->error);
  } else if (auto* l = std::get_if<p2p::NewListenAddr>(&event)) {
    kLog.info("Listening on {}", l->address.to_string());
  }
}

}  // namespace node
