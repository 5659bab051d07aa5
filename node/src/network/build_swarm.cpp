#include "network/build_swarm.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "network/codec.hpp"
#include "p2p/event_queue.hpp"
#include "p2p/gossipsub_handler.hpp"

namespace network {

namespace {

namespace asio = boost::asio;

inline const base::Logger kLog{"pellum_node::network"};


// Events of the swarm and its behaviours, in arrival order. Bounded: a loop
// that falls behind slows the producers instead of growing memory.
struct EventStream {
  explicit EventStream(const asio::any_io_executor& ex) : queue(ex, 1024) {}
  p2p::EventQueue<MeshEvent> queue;
  std::function<void()> listener;

  asio::awaitable<void> push(MeshEvent ev) {
    co_await queue.push(std::move(ev));
    if (listener) listener();
  }
};

class SwarmImpl : public PellumSwarm {
 public:
  SwarmImpl(std::shared_ptr<EventStream> events, std::unique_ptr<p2p::Swarm> swarm,
            std::shared_ptr<p2p::gossipsub::Gossipsub> gossip, std::shared_ptr<p2p::kad::Kademlia> kad,
            std::shared_ptr<p2p::mdns::Mdns> mdns, std::shared_ptr<p2p::RequestResponse> rr,
            std::shared_ptr<p2p::relay::Client> relay_client, std::shared_ptr<p2p::Dcutr> dcutr,
            std::shared_ptr<p2p::Autonat> autonat)
      : events_(std::move(events)),
        swarm_(std::move(swarm)),
        gossip_(std::move(gossip)),
        kad_(std::move(kad)),
        mdns_(std::move(mdns)),
        rr_(std::move(rr)),
        relay_client_(std::move(relay_client)),
        dcutr_(std::move(dcutr)),
        autonat_(std::move(autonat)) {}

  ~SwarmImpl() override {
    events_->listener = nullptr;
    gossip_->shutdown();
    kad_->shutdown();
    mdns_->shutdown();
    relay_client_->shutdown();
    dcutr_->shutdown();
    autonat_->shutdown();
    swarm_->shutdown();
  }

  const p2p::PeerId& local_peer_id() const override { return swarm_->local_peer_id(); }
  base::Result<bool> subscribe(const std::string& topic) override { return gossip_->subscribe(topic); }
  base::Status publish(const std::string& topic, base::ByteView data) override {
    auto r = gossip_->publish(topic, data);
    if (!r) return base::fail(std::move(r.error()));
    return {};
  }
  void report_validation_result(const p2p::gossipsub::MessageId& id, const p2p::PeerId& propagation_source,
                                p2p::gossipsub::ValidationResult result) override {
    gossip_->report_validation_result(id, propagation_source, result);
  }
  void send_request(const p2p::PeerId& peer, base::Bytes request) override {
    rr_->send_request(peer, std::move(request));
  }
  bool send_response(p2p::ResponseChannel channel, base::Bytes response) override {
    return rr_->send_response(std::move(channel), std::move(response)).has_value();
  }
  std::expected<void, p2p::DialError> dial(p2p::DialOpts opts) override {
    auto r = swarm_->dial(std::move(opts));
    if (!r) return std::unexpected(r.error());
    return {};
  }
  size_t num_connected_peers() const override { return swarm_->num_connected_peers(); }
  void add_address(const p2p::PeerId& peer, const p2p::Multiaddr& addr) override { kad_->add_address(peer, addr); }
  base::Status listen_on(const p2p::Multiaddr& addr) override {
    auto r = swarm_->listen_on(addr);
    if (!r) return base::fail(std::move(r.error()));
    return {};
  }
  std::optional<MeshEvent> try_next_event() override { return events_->queue.try_pop(); }
  void set_event_listener(std::function<void()> listener) override { events_->listener = std::move(listener); }

 private:
  std::shared_ptr<EventStream> events_;
  std::unique_ptr<p2p::Swarm> swarm_;
  std::shared_ptr<p2p::gossipsub::Gossipsub> gossip_;
  std::shared_ptr<p2p::kad::Kademlia> kad_;
  std::shared_ptr<p2p::mdns::Mdns> mdns_;
  std::shared_ptr<p2p::RequestResponse> rr_;
  std::shared_ptr<p2p::relay::Client> relay_client_;
  std::shared_ptr<p2p::Dcutr> dcutr_;
  std::shared_ptr<p2p::Autonat> autonat_;
};

template <class Wrapper, class E>
p2p::EventSink<E> behaviour_sink(std::shared_ptr<EventStream> events) {
  return [events](E e) -> asio::awaitable<void> {
    // Built as a named object: g++ 12 mishandles temporaries with
    // destructors inside a co_await expression.
    MeshEvent ev(PellumBehaviourEvent(Wrapper{std::move(e)}));
    co_await events->push(std::move(ev));
  };
}

}  // namespace

p2p::relay::ServerConfig relay_server_config(bool relay_server) {
  return relay_server ? p2p::relay::ServerConfig{} : p2p::relay::ServerConfig::refusing();
}

std::optional<p2p::Multiaddr> quic_listen_address(const p2p::Multiaddr& listen) {
  p2p::Multiaddr out;
  bool any_tcp = false;
  for (const auto& c : listen.components()) {
    if (c.protocol() == p2p::Protocol::tcp && c.port()) {
      any_tcp = true;
      out.push(p2p::Component::udp(*c.port()));
      out.push(*p2p::Component::bare(p2p::Protocol::quic_v1));
    } else {
      out.push(c);
    }
  }
  if (!any_tcp) return std::nullopt;
  return out;
}

base::Result<std::unique_ptr<PellumSwarm>> build_swarm(asio::any_io_executor ex, p2p::Keypair keypair,
                                                       const p2p::Multiaddr& listen,
                                                       const std::vector<p2p::Multiaddr>& bootstrap,
                                                       const SwarmOptions& options) {
  auto events = std::make_shared<EventStream>(ex);
  p2p::SwarmConfig swarm_config;
  // The API server shares this process's file descriptors: however many
  // peers come, the swarm leaves it a reserve to accept with.
  swarm_config.limits.max_sockets = p2p::socket_budget(p2p::open_file_limit());
  swarm_config.limits.max_inbound_per_ip = options.max_inbound_per_ip;
  auto swarm = p2p::Swarm::create(ex, keypair, swarm_config,
                                  [events](p2p::SwarmEvent e) -> asio::awaitable<void> {
                                    MeshEvent ev(std::move(e));
                                    co_await events->push(std::move(ev));
                                  });
  if (!swarm) return base::fail(std::move(swarm.error()));

  // The relay transport upgrades relayed connections with a Noise
  // configuration of its own.
  auto relay_client = p2p::relay::Client::create(
      keypair, p2p::relay::ClientConfig{},
      behaviour_sink<RelayClientBehaviourEvent, p2p::relay::ClientEvent>(events));
  if (!relay_client) return base::fail(std::move(relay_client.error()));
  (*swarm)->add_transport(*relay_client);

  // Children in composition order: gossipsub, Kademlia, mDNS, identify,
  // request-response, relay server, relay client, DCUtR, AutoNAT, ping.
  p2p::gossipsub::GossipsubHandlerConfig gcfg;  // frames of at most 65536 bytes, signed
  gcfg.router.heartbeat_interval = options.gossip_heartbeat;
  // The node judges every envelope before the mesh carries it further, so
  // a peer that relays garbage is scored down and the garbage goes no
  // further than this node.
  gcfg.router.validate_messages = true;
  // The router's memory bounds stay at their defaults: peers' topic names of
  // at most 256 bytes (the node's own are at most 141, the named-topic
  // prefix and a 128-byte name), 1000 subscriptions and 256 KiB of them a
  // peer, and 16 MiB of messages cached for gossip.
  auto gossip = std::make_shared<p2p::gossipsub::Gossipsub>(
      keypair, gcfg, behaviour_sink<GossipsubBehaviourEvent, p2p::gossipsub::GossipsubEvent>(events));
  // A peer's verified signed record (from identify) goes to gossipsub, which
  // hands it on in peer exchange when it prunes that peer.
  auto identify_events = behaviour_sink<IdentifyBehaviourEvent, p2p::IdentifyEvent>(events);
  std::weak_ptr<p2p::gossipsub::Gossipsub> gossip_ref = gossip;
  auto identify = std::make_shared<p2p::Identify>(
      p2p::IdentifyConfig{}, [identify_events, gossip_ref](p2p::IdentifyEvent e) -> asio::awaitable<void> {
        if (auto* got = std::get_if<p2p::IdentifyReceived>(&e); got && got->info.signed_peer_record) {
          if (auto g = gossip_ref.lock()) {
            // The peer's own record is refused (forged or malformed): gossipsub
            // then offers no record of it in peer exchange, and identify goes
            // on. Only that peer's fault, so only a debug line.
            if (auto st = g->add_peer_record(*got->info.signed_peer_record); !st) {
              kLog.debug("Signed peer record of {} refused: {}", got->peer_id, st.error().to_string());
            }
          }
        }
        co_await identify_events(std::move(e));
      });
  auto rr = std::make_shared<p2p::RequestResponse>(
      std::make_shared<PellumCodec>(), std::vector<std::string>{std::string(kBilateralProtocol)},
      p2p::RequestResponseConfig{},
      behaviour_sink<RequestResponseBehaviourEvent, p2p::RequestResponseEvent>(events));
  // Server mode from the start: the node answers DHT queries whatever its reachability.
  auto kad = std::make_shared<p2p::kad::Kademlia>(
      p2p::kad::KademliaConfig{}, behaviour_sink<KademliaBehaviourEvent, p2p::kad::KademliaEvent>(events));
  // Record TTL 360 s, a query every 300 s, IPv4 (the defaults), on the
  // interfaces we listen on.
  auto mdns = p2p::mdns::Mdns::create(ex, p2p::mdns::MdnsConfig{},
                                      behaviour_sink<MdnsBehaviourEvent, p2p::mdns::MdnsEvent>(events));
  // The start-up report reads "failed to build behaviour: " and the cause on
  // one line; the cause's kind stays on the error for callers to decide on.
  if (!mdns) {
    return base::fail(base::Error(fmt::format("failed to build behaviour: {}", mdns.error().to_string()))
                          .with_kind(mdns.error().root_kind()));
  }
  auto relay = std::make_shared<p2p::relay::Server>(
      relay_server_config(options.relay_server), behaviour_sink<RelayBehaviourEvent, p2p::relay::ServerEvent>(events));
  // Hole punching on the relayed connections the relay client brings.
  auto dcutr = std::make_shared<p2p::Dcutr>(p2p::DcutrConfig{}, identify,
                                            behaviour_sink<DcutrBehaviourEvent, p2p::DcutrEvent>(events));
  // Probe timeout 30 s, first probe after 15 s, refresh every 900 s, retry
  // after 90 s, servers throttled for 90 s, confidence 3, 16 addresses per
  // peer, 30 client probes overall and 3 per peer a second, global
  // addresses only, connected peers as servers (the defaults).
  auto autonat = std::make_shared<p2p::Autonat>(p2p::AutonatConfig{}, identify,
                                                behaviour_sink<AutonatBehaviourEvent, p2p::AutonatEvent>(events));
  // What AutoNAT has confirmed goes first in DCUtR's CONNECT.
  dcutr->set_confirmed_addresses([w = std::weak_ptr<p2p::Autonat>(autonat)] {
    std::vector<p2p::Multiaddr> out;
    if (auto a = w.lock(); a && a->status().kind == p2p::NatStatus::Kind::Public) out.push_back(a->status().address);
    return out;
  });
  auto ping = std::make_shared<p2p::Ping>(p2p::PingConfig{}, behaviour_sink<PingBehaviourEvent, p2p::PingEvent>(events));
  (*swarm)->add_handler(gossip);
  (*swarm)->add_handler(kad);
  (*swarm)->add_handler(*mdns);
  (*swarm)->add_handler(identify);
  (*swarm)->add_handler(rr);
  (*swarm)->add_handler(relay);
  (*swarm)->add_handler(*relay_client);
  (*swarm)->add_handler(dcutr);
  (*swarm)->add_handler(autonat);
  (*swarm)->add_handler(ping);

  for (std::string_view topic : {kBroadcastTopic, kNotaryTopic, kReputationTopic}) {
    if (auto r = gossip->subscribe(std::string(topic)); !r) return base::fail(std::move(r.error()));
  }
  for (const auto& addr : bootstrap) {
    // The peer named by the first /p2p/ component; the table refuses an
    // address whose own trailing /p2p/ names someone else.
    for (const auto& c : addr.components()) {
      if (c.protocol() != p2p::Protocol::p2p) continue;
      if (auto peer = c.peer_id()) kad->add_address(*peer, addr);
      break;
    }
  }
  if (auto r = (*swarm)->listen_on(listen); !r) return base::fail(std::move(r.error()));
  // QUIC beside TCP, on the same port; the node carries on without it.
  if (auto quic = quic_listen_address(listen)) {
    if (auto r = (*swarm)->listen_on(*quic); r)
      kLog.info("Also listening on QUIC: {}", *quic);
    else
      kLog.warn("QUIC listen failed for {}: {}", *quic, r.error().to_string());
  }

  return std::unique_ptr<PellumSwarm>(
      std::make_unique<SwarmImpl>(std::move(events), std::move(*swarm), std::move(gossip), std::move(kad), std::move(*mdns), std::move(rr),
                                  std::move(*relay_client), std::move(dcutr), std::move(autonat)));
}

}  // namespace network
