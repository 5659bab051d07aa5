// mDNS: finding peers on the local network (libp2p's "_p2p._udp.local"
// service over multicast DNS, RFC 6762, IPv4).
//
// Every `query_interval` we ask "_p2p._udp.local PTR" on the multicast group;
// every peer answers with a PTR to its random peer name and a TXT record of
// "dnsaddr=<address>/p2p/<id>" strings, one per listen address, valid for
// `ttl`. We answer the same way (our own queries included). What we learn
// comes out as Discovered (peer, address) pairs the first time, and as
// Expired pairs once their time-to-live ran out or the peer said goodbye.
//
// We send and join the group only on the interfaces whose addresses the swarm
// listens on: a node on 127.0.0.1 stays on loopback, one on 0.0.0.0 (which
// the swarm lists as each interface's address) uses every IPv4 interface.
// Interfaces without multicast are skipped with a debug line.
//
//   auto mdns = p2p::mdns::Mdns::create(ex, {}, sink);   // fails when the socket cannot be opened
//   swarm.add_handler(*mdns);
//
// Threading: the swarm's executor, like every handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/swarm.hpp"

namespace p2p::mdns {

inline constexpr std::string_view kServiceName = "_p2p._udp.local";

struct MdnsConfig {
  // How long others may keep our records.
  std::chrono::seconds ttl{360};
  std::chrono::seconds query_interval{300};
  std::string group = "224.0.0.251";
  uint16_t port = 5353;
  // Peers remembered at once; the rest of an answer past this is dropped.
  size_t max_peers = 1024;
  // Addresses taken from one peer's answer.
  size_t max_addresses_per_peer = 16;
};

struct Discovered {
  std::vector<std::pair<PeerId, Multiaddr>> peers;
};
struct Expired {
  std::vector<std::pair<PeerId, Multiaddr>> peers;
};
using MdnsEvent = std::variant<Discovered, Expired>;

class Mdns : public ProtocolHandler, public std::enable_shared_from_this<Mdns> {
 public:
  // Opens the UDP socket on the mDNS port; the error names why it could not.
  static base::Result<std::shared_ptr<Mdns>> create(asio::any_io_executor ex, MdnsConfig config,
                                                     EventSink<MdnsEvent> sink);
  ~Mdns() override;

  std::vector<std::string> protocols() const override { return {}; }
  void on_registered(Swarm& swarm) override;
  void on_inbound_stream(const ConnectionPtr&, NegotiatedStream stream) override;
  void on_listen_addrs_changed() override;

  // Asks the network now (tests; the timer does it otherwise).
  void query_now();
  // The IPv4 interface addresses we multicast on.
  std::vector<std::string> interfaces() const;
  size_t num_known() const;

  void shutdown();

  struct State;
  explicit Mdns(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace p2p::mdns
