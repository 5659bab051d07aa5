// Kademlia: the libp2p DHT ("/ipfs/kad/1.0.0"), in server mode.
//
// A routing table of k-buckets (k = 20) keyed by the SHA-256 of each peer id,
// XOR distance between keys. We answer FIND_NODE, GET_VALUE, PUT_VALUE,
// ADD_PROVIDER, GET_PROVIDERS (and the old PING) on inbound streams from the
// start, whatever our reachability, and run iterative queries (alpha = 3
// requests in flight) for our own lookups. Records and provider records live
// in memory, bounded in count and size, per peer and per host, and expire
// (StoreLimits).
//
// What enters the routing table: addresses the owner adds (bootstrap peers,
// identify's listen addresses, mDNS) and peers that answered one of our
// requests. Peers only named in someone's answer are dialled by the query at
// a few of the addresses given there (never at loopback or private ones
// named by a peer on a public address), a bounded number of them a query,
// and never enter the table on that word alone, so a peer that answers with
// thousands of made-up peers changes nothing and steers few dials.
// A full bucket takes a newcomer only in place of an entry we are not
// connected to.
//
// The swarm asks us for a peer's addresses when it dials by peer id
// (`ProtocolHandler::addresses_of_peer`).
//
//   auto kad = std::make_shared<p2p::kad::Kademlia>(p2p::kad::KademliaConfig{}, sink);
//   swarm.add_handler(kad);
//   kad->add_address(bootstrap_peer, addr);
//   auto found = co_await kad->find_node(target);   // found->closest, found->stats
//
// Threading: the swarm's executor, like every handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/error.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/swarm.hpp"

namespace p2p::kad {

inline constexpr std::string_view kProtocol = "/ipfs/kad/1.0.0";

// The bounds of the record and provider stores, in memory. Every entry a
// peer stores counts twice: against the peer id, and against the host its
// connection comes from (an IPv4 address, an IPv6 /64; for a relayed
// connection the relay's, the only address of it we know). Peer ids cost
// nothing to make, so the per-peer share alone lets one host with a few
// dozen ids take every slot and have everyone else's puts refused until its
// entries expire; the per-host share leaves most of each store to the rest.
// What we store ourselves is held only to the totals.
struct StoreLimits {
  // Value records kept, and how long a record lives.
  size_t max_records = 1024;
  std::chrono::seconds record_ttl{36 * 3600};
  // Keys we keep providers for, providers kept per key, and their lifetime.
  size_t max_provider_keys = 1024;
  size_t max_providers_per_key = 20;
  std::chrono::seconds provider_ttl{48 * 3600};
  // Each peer's share: records it put, keys it provides.
  size_t max_records_per_peer = 64;
  size_t max_provider_keys_per_peer = 64;
  // Each host's share, whatever the number of peer ids it speaks for:
  // records its peers put, provider entries they hold, and of the providers
  // of one key (a host behind which several peers serve the same content
  // still gets a few).
  size_t max_records_per_host = 128;
  size_t max_providers_per_host = 128;
  size_t max_providers_per_key_per_host = 5;
};

struct KademliaConfig {
  // Bucket size and the number of peers an answer and a lookup give.
  size_t k = 20;
  // Requests a query keeps in flight, and so the dials it has in flight.
  size_t alpha = 3;
  // Peers a query may dial in all (peers it is already connected to are
  // asked freely); past that it asks only connected peers. Every peer named
  // in an answer is a dial, and the answering peer chooses them.
  size_t max_dials_per_query = 32;
  // Addresses dialled of a peer a query learned of: the first usable ones,
  // so many of each transport, so many in all (see dial_addresses.hpp).
  size_t dial_addresses_per_transport = 2;
  size_t dial_addresses_per_peer = 4;
  // Bound on one request: the dial, the stream, the answer.
  std::chrono::milliseconds request_timeout{10'000};
  // Bound on a whole query.
  std::chrono::milliseconds query_timeout{60'000};
  // Largest message read or written; a larger length prefix ends the stream.
  size_t max_message_size = 16 * 1024;
  // Inbound streams served at once per connection; more are reset.
  size_t max_inbound_streams_per_connection = 16;
  // An inbound stream with no request for this long is closed.
  std::chrono::milliseconds inbound_idle_timeout{10'000};
  // What the record and provider stores hold (StoreLimits).
  StoreLimits store;
  // Addresses kept per routing-table entry.
  size_t max_addresses_per_peer = 16;
  // A bootstrap walk runs this often (0: only when asked), and once soon
  // after the table gets its first entry.
  std::chrono::milliseconds bootstrap_interval{300'000};
};

struct Record {
  base::Bytes key;
  base::Bytes value;
  bool operator==(const Record&) const = default;
};

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

// How a query went.
struct QueryStats {
  size_t requests = 0;
  size_t successes = 0;
  size_t failures = 0;
  // Requests that had to dial their peer (it was not connected).
  size_t dials = 0;
  // Peers left unasked because the query had dialled as many as it may.
  size_t skipped = 0;
  // Rounds of answers between our table and the closest peer found: 1 when
  // our table already held it and it answered, 2 when a peer there named it.
  size_t hops = 0;
  std::chrono::steady_clock::duration duration{};
};

struct FindNodeResult {
  // Closest first, at most k peers, each one that answered.
  std::vector<PeerInfo> closest;
  QueryStats stats;
};

struct GetValueResult {
  Record record;
  PeerId from;
  QueryStats stats;
};

struct PutResult {
  // Peers that stored it (not counting our own store).
  size_t stored = 0;
  QueryStats stats;
};

struct ProvidersResult {
  std::vector<PeerInfo> providers;
  QueryStats stats;
};

// ---- Events.

// A peer entered the routing table, or its addresses there changed.
struct RoutingUpdated {
  PeerId peer;
  bool is_new_peer = false;
  std::vector<Multiaddr> addresses;
};

using KademliaEvent = std::variant<RoutingUpdated>;

class Kademlia : public ProtocolHandler, public std::enable_shared_from_this<Kademlia> {
 public:
  Kademlia(KademliaConfig config, EventSink<KademliaEvent> sink);
  ~Kademlia() override;

  // ---- ProtocolHandler.
  std::vector<std::string> protocols() const override;
  void on_registered(Swarm& swarm) override;
  void on_connection_established(const ConnectionPtr& conn) override;
  void on_connection_closed(const ConnectionPtr& conn) override;
  void on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) override;
  bool keep_alive(const ConnectionPtr& conn) const override;
  void on_dial_failure(const std::optional<PeerId>& peer, const DialError& error) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) const override;

  // ---- The routing table.
  // Adds `addr` (without a trailing /p2p) for `peer`. False when the table
  // has no room for the peer, the peer is us, the address was known, or its
  // trailing /p2p names another peer; and, when `peer` is connected (the
  // address is its own word, as identify's are), when it is not one a query
  // would dial on that peer's word: no loopback or private address from a
  // peer connected only over public addresses (dial_addresses.hpp).
  bool add_address(const PeerId& peer, const Multiaddr& addr);
  void remove_peer(const PeerId& peer);
  size_t num_peers() const;
  // Up to `count` peers of the table closest to `key` (hashed as the
  // protocol does), closest first.
  std::vector<PeerInfo> closest_local_peers(base::ByteView key, size_t count) const;
  // Bytes the routing table holds, entries and addresses included.
  size_t routing_table_memory() const;

  // ---- Queries. Each fails with kind "not_found" when nothing was found,
  // "no_peers" when the table is empty, "timeout" past query_timeout.
  asio::awaitable<base::Result<FindNodeResult>> find_node(PeerId target);
  // The k closest peers to an arbitrary key.
  asio::awaitable<base::Result<FindNodeResult>> get_closest_peers(base::Bytes key);
  // Stores the record here and at the k peers closest to its key.
  asio::awaitable<base::Result<PutResult>> put_value(Record record);
  // Our own store first, then the network (the first record found wins).
  asio::awaitable<base::Result<GetValueResult>> get_value(base::Bytes key);
  // Announces us as a provider of `key` at the k closest peers.
  asio::awaitable<base::Result<PutResult>> start_providing(base::Bytes key);
  asio::awaitable<base::Result<ProvidersResult>> get_providers(base::Bytes key);
  // A lookup of our own id, then of a few random ids, filling the table.
  asio::awaitable<base::Result<QueryStats>> bootstrap();

  // ---- The local store.
  base::Status store_record(const Record& record);
  std::optional<Record> local_record(base::ByteView key) const;
  size_t num_records() const;
  size_t num_provider_keys() const;

  // Stops the timers and every query; called by the owner before the swarm goes.
  void shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace p2p::kad
