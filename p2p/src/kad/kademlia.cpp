/*
 * Runs the Kademlia side of a node: it looks up peers, records and providers across the network,
 * and answers the same requests from others. Lookups go through run_query, which keeps candidates
 * sorted by distance and spawns query_request for the nearest; that calls rpc, which gets a
 * connection through connect and feeds peers that answered back into the routing table. Inbound
 * streams go through serve to answer. All of it shares one State, which coroutines keep alive and
 * which has no lock, so nothing here may run in parallel. on_registered must come before lookups,
 * and shutdown wakes what still waits.
 */
#include "p2p/kademlia.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "base/log.hpp"
#include "kad/dial_addresses.hpp"
#include "kad/key.hpp"
#include "kad/message.hpp"
#include "kad/record_store.hpp"
#include "kad/routing_table.hpp"
#include "p2p/identify.hpp"
#include "core/event_outbox.hpp"
#include "core/signal.hpp"
#include "core/deadline.hpp"
#include "core/libp2p_log.hpp"
#include "p2p/error.hpp"

namespace p2p::kad {

namespace {

using Clock = std::chrono::steady_clock;

base::Error error(std::string message, Errc kind) { return base::Error(std::move(message)).with_kind(kind); }

// A peer a query knows of, and how far it got with it.
struct Candidate {
  // Skipped: not asked, the query having dialled as many peers as it may.
  enum class Status { Fresh, Waiting, Answered, Failed, Skipped };
  PeerInfo info;
  Status status = Status::Fresh;
  size_t depth = 0;  // answers between our table and this peer
};

// One iterative lookup: candidates by distance from the target, alpha
// requests in flight, done when the k closest live candidates answered.
struct Query {
  explicit Query(const asio::any_io_executor& ex) : wake(ex) {}
  // key_of(key). Distances are measured from this hashed form, while `key` itself is what goes
  // into the requests.
  Key target;
  base::Bytes key;
  MessageType type = MessageType::FindNode;
  // Sorted, so a walk from begin() goes from the nearest peer outwards. A peer has one distance to
  // the target, so being named by several answers still gives it a single entry.
  std::map<Distance, Candidate> candidates;
  // Requests started by run_query and not yet finished by query_request; run_query starts no more
  // once it reaches alpha.
  size_t in_flight = 0;
  // Set when on_answer asks for an early end, and by run_query itself when it is done, so that
  // late answers no longer reach the callback.
  bool stop = false;
  bool timed_out = false;
  detail::Signal wake;
  QueryStats stats;
  // Called with each answer; true ends the query early.
  std::function<bool(const PeerId&, const Message&)> on_answer;
};

// A peer's answer, and where we reached the peer that gave it.
struct Reply {
  // Empty when the request was one that has no answer, such as ADD_PROVIDER.
  std::optional<Message> message;
  Multiaddr remote;
};

// A request that waits for a connection to its peer.
struct ConnWaiter {
  // The signal only wakes the waiting coroutine; `done` says whether there is an outcome, which is
  // then either `conn` or `failure`. Whoever ends the wait fills these in before it notifies.
  explicit ConnWaiter(const asio::any_io_executor& ex) : signal(ex) {}
  detail::Signal signal;
  ConnectionPtr conn;
  std::optional<std::string> failure;
  bool done = false;
};

// Copies peers and addresses, so the message does not depend on pointers into the routing table.
std::vector<MessagePeer> to_message_peers(const std::vector<const RoutingTable::Entry*>& entries) {
  std::vector<MessagePeer> out;
  out.reserve(entries.size());
  for (const auto* e : entries)
    out.push_back({e->peer, e->addrs, e->connected ? ConnectionType::Connected : ConnectionType::NotConnected});
  return out;
}

}  // namespace

// Lives apart from Kademlia because coroutines may outlast that object. Each long-running one
// holds a shared pointer to the State and looks at `stopped` after its waits, before it goes on to
// use the swarm or the table.
struct Kademlia::State : std::enable_shared_from_this<Kademlia::State> {
  State(KademliaConfig c, EventSink<KademliaEvent> s)
      : config(std::move(c)),
        sink(std::move(s)),
        store(config.store) {}

  KademliaConfig config;
  EventSink<KademliaEvent> sink;
  // Not owned, and null until on_registered.
  Swarm* swarm = nullptr;
  asio::any_io_executor ex;
  std::optional<PeerId> local;
  std::optional<RoutingTable> table;
  RecordStore store;
  bool stopped = false;

  // Streams being served on each connection: on_inbound_stream adds one, serve takes it off, and a
  // closed connection loses its entry at once.
  std::map<ConnectionId, size_t> inbound_streams;
  // Connections a peer just made to us: kept open a moment, so that its
  // first request has time to arrive before the connection looks idle.
  std::set<ConnectionId> fresh_inbound;
  // Our requests in flight, per peer: they keep the peer's connection open.
  std::unordered_map<PeerId, size_t> busy;
  // Requests waiting in connect for a connection, per peer. One connection or one dial failure
  // ends the wait of the whole list.
  std::unordered_map<PeerId, std::vector<std::shared_ptr<ConnWaiter>>> waiters;

  detail::EventOutbox<KademliaEvent> outbox;

  std::unique_ptr<asio::steady_timer> bootstrap_timer;
  bool bootstrapping = false;

  void emit(KademliaEvent ev) { outbox.emit(std::move(ev), ex, shared_from_this(), sink, stopped); }

  // Adds or refreshes a table entry, telling the owner when it changed.
  bool insert(const PeerId& peer, const std::optional<Multiaddr>& addr, bool connected) {
    // False before registration, and when the table reports neither an added nor an updated entry;
    // no event goes out then.
    if (!table) return false;
    bool was_empty = table->size() == 0;
    auto outcome = table->add(peer, addr, connected, Clock::now());
    if (outcome != RoutingTable::Outcome::Added && outcome != RoutingTable::Outcome::Updated) return false;
    const auto* e = table->find(peer);
    emit(RoutingUpdated{peer, outcome == RoutingTable::Outcome::Added, e ? e->addrs : std::vector<Multiaddr>{}});
    // The first entry pulls the next bootstrap walk forward. Setting the timer cancels the wait in
    // bootstrap_loop, which sees an expiry still ahead and waits again. With an interval of 300 s,
    // a table that gets its first peer at 10 s is walked at 11 s.
    if (was_empty && bootstrap_timer && config.bootstrap_interval.count() > 0)
      bootstrap_timer->expires_after(std::chrono::seconds(1));
    return true;
  }

  std::vector<Multiaddr> known_addresses(const PeerId& peer) const {
    if (table)
      if (const auto* e = table->find(peer)) return e->addrs;
    return {};
  }

  // A connection that is already closing is passed over, since a new stream on it would fail. Null
  // when there is no other one, or before registration.
  ConnectionPtr live_connection(const PeerId& peer) const {
    if (!swarm) return nullptr;
    for (auto& c : swarm->connections_to(peer))
      if (!c->is_closing()) return c;
    return nullptr;
  }

  // Releases the peer's connection when the request ends, however it ends.
  struct BusyGuard {
    // Does not add to `busy` itself: the caller counts the request first, and the destructor takes
    // that one off. The State pointer is raw, so the guard may live only where something else
    // keeps the State alive, as `self` does in rpc.
    BusyGuard(State* s, PeerId p) : state(s), peer(std::move(p)) {}
    ~BusyGuard() { state->release(peer); }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    State* state;
    PeerId peer;
  };

  void release(const PeerId& peer) {
    auto it = busy.find(peer);
    // Other requests to this peer still run, so the connection stays needed. With two in flight
    // the first to end brings the count from 2 to 1 and stops here; the second brings it to 0 and
    // goes on.
    if (it == busy.end() || --it->second > 0) return;
    busy.erase(it);
    // keep_alive answers from `busy`, so the entry has to be gone before the connections are told
    // that the answer changed.
    if (swarm && !stopped)
      for (auto& c : swarm->connections_to(peer)) c->keep_alive_changed();
  }

  void finish_waiters(const PeerId& peer, const ConnectionPtr& conn, std::optional<std::string> failure) {
    auto it = waiters.find(peer);
    if (it == waiters.end()) return;
    // The list leaves the map before anyone is woken, so a request that calls connect again for
    // this peer starts a new list and is not ended by this outcome.
    auto list = std::move(it->second);
    waiters.erase(it);
    for (auto& w : list) {
      // Its deadline ended this one earlier; the request has given up and must not get a second
      // outcome.
      if (w->done) continue;
      w->done = true;
      w->conn = conn;
      w->failure = failure;
      w->signal.notify();
    }
  }

  // In these coroutines `self` is there to be held, not used: its copy in the coroutine frame
  // keeps the State, and so `this`, alive across the waits.
  asio::awaitable<base::Result<ConnectionPtr>> connect(std::shared_ptr<State> self, const PeerInfo& peer);
  asio::awaitable<base::Result<Reply>> rpc(std::shared_ptr<State> self, PeerInfo peer, Message request,
                                           bool expect_answer);
  asio::awaitable<void> serve(std::shared_ptr<State> self, ConnectionPtr conn, std::unique_ptr<Stream> stream);
  std::optional<Message> answer(const PeerId& from, const ConnectionPtr& conn, Message request);

  asio::awaitable<base::Result<std::shared_ptr<Query>>> run_query(std::shared_ptr<State> self, base::Bytes key,
                                                                  MessageType type,
                                                                  std::function<bool(const PeerId&, const Message&)>
                                                                      on_answer);
  asio::awaitable<void> query_request(std::shared_ptr<State> self, std::shared_ptr<Query> q, Distance d);
  // Sends `request` to each peer at once; the number that succeeded.
  asio::awaitable<size_t> send_to_all(std::shared_ptr<State> self, std::vector<PeerInfo> peers, Message request,
                                      bool expect_answer, std::function<bool(const Message&)> accepted);
  asio::awaitable<void> bootstrap_loop(std::shared_ptr<State> self);
  asio::awaitable<base::Result<QueryStats>> bootstrap(std::shared_ptr<State> self);

  static FindNodeResult closest_answered(const Query& q, size_t k);
};

// ---- Connections and requests.

asio::awaitable<base::Result<ConnectionPtr>> Kademlia::State::connect(std::shared_ptr<State> self,
                                                                     const PeerInfo& peer) {
  // An open connection is shared by all requests to the peer; a dial is made only without one.
  if (auto c = live_connection(peer.id)) co_return c;
  auto waiter = std::make_shared<ConnWaiter>(ex);
  // Registered before the dial, so that an outcome finds the waiter however soon it is reported.
  // The paths below that return without waiting have to take it out again, and drop the list if it
  // is left empty.
  waiters[peer.id].push_back(waiter);
  auto dialled = swarm->dial(DialOpts::peer(peer.id, peer.addrs));
  if (!dialled) {
    std::erase(waiters[peer.id], waiter);
    if (waiters[peer.id].empty()) waiters.erase(peer.id);
    co_return base::fail(base::Error(dialled.error().message).with_kind(Errc::dial));
  }
  // Already connected: the dial names that connection and nothing follows.
  if (auto c = live_connection(peer.id)) {
    std::erase(waiters[peer.id], waiter);
    if (waiters[peer.id].empty()) waiters.erase(peer.id);
    co_return c;
  }
  // Ends the wait when neither a connection nor a failure is reported in time. The waiter then
  // stays in `waiters`, marked done, and finish_waiters skips it when an outcome does come. The
  // callback holds the waiter by shared pointer, so it does not depend on this frame.
  detail::Deadline deadline(ex, config.request_timeout, [waiter] {
    if (waiter->done) return;
    waiter->done = true;
    waiter->failure = "timed out waiting for a connection";
    waiter->signal.notify();
  });
  while (!waiter->done) co_await waiter->signal.wait();
  if (waiter->failure) co_return base::fail(error(*waiter->failure, Errc::dial));
  // The coroutine resumes some time after it was notified, and the connection may have begun to
  // close in between.
  if (!waiter->conn || waiter->conn->is_closing()) co_return base::fail(error("the connection closed at once", Errc::dial));
  (void)self;
  co_return waiter->conn;
}

asio::awaitable<base::Result<Reply>> Kademlia::State::rpc(std::shared_ptr<State> self, PeerInfo peer,
                                                          Message request, bool expect_answer) {
  if (stopped || !swarm) co_return base::fail(error("kademlia is shut down", Errc::aborted));
  // Counted before the dial, so that keep_alive already says yes when the new connection comes up.
  // The guard on the next line takes it off on every way out of this coroutine.
  ++busy[peer.id];
  BusyGuard release_on_exit(this, peer.id);

  auto started = Clock::now();
  base::Result<ConnectionPtr> conn;
  base::Result<NegotiatedStream> opened;
  // The remote may close a connection it finds idle just as we open a stream
  // on it; that connection is then on its way out, and the second attempt
  // dials a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    conn = co_await connect(self, peer);
    if (stopped) co_return base::fail(error("kademlia is shut down", Errc::aborted));
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    // Both attempts draw on one request_timeout, counted from the start. With 10 s, a connection
    // that took 4 s to come up leaves 6 s to negotiate the stream.
    auto left = config.request_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (left.count() <= 0) co_return base::fail(error("timed out", Errc::timeout));
    StreamOptions opts;
    opts.negotiation_timeout = left;
    // Built as a named object: g++ 12 cannot hold an initializer list's array
    // in a coroutine frame.
    std::vector<std::string> protocols(1, std::string(kProtocol));
    opened = co_await (*conn)->open_stream(std::move(protocols), opts);
    if (stopped) co_return base::fail(error("kademlia is shut down", Errc::aborted));
    // Only a connection that closed under us is worth a second try. Other errors, such as a peer
    // that does not speak the protocol, would come back the same, so they leave the loop and are
    // reported below.
    if (opened || opened.error().kind() != Errc::closed) break;
  }
  if (!opened) co_return base::fail("cannot open a kad stream", std::move(opened.error()));
  auto stream = std::move(opened->stream);
  Stream* raw = stream.get();
  bool fired = false;
  // Resetting the stream makes the pending read or write fail, and `fired` then tells a timeout
  // from a failure of the peer's making. The deadline is declared after the stream and `fired`, so
  // it is destroyed before the things its callback points at.
  detail::Deadline deadline(ex, config.request_timeout - (Clock::now() - started), [raw, &fired] {
    fired = true;
    raw->reset();
  });
  auto wire = request.encode();
  auto sent = co_await write_length_prefixed(*stream, wire);
  if (!sent) {
    stream->reset();
    if (fired) co_return base::fail(error("timed out", Errc::timeout));
    co_return base::fail(error("cannot send the request", Errc::io));
  }
  std::optional<Message> answer;
  if (expect_answer) {
    auto body = co_await read_length_prefixed(*stream, config.max_message_size);
    if (!body) {
      stream->reset();
      if (fired) co_return base::fail(error("timed out", Errc::timeout));
      co_return base::fail("no answer", std::move(body.error()));
    }
    // A reply that does not decode fails the request, and the peer is not added to the table for
    // it.
    auto msg = Message::decode(*body);
    if (!msg) {
      stream->reset();
      co_return std::unexpected(std::move(msg.error()));
    }
    answer = std::move(*msg);
  }
  (void)co_await stream->close_write();
  // A peer that answered speaks the protocol as a server: it belongs in the
  // table, at the address we reached it on.
  if (!stopped && expect_answer) {
    // Only an address we dialled is known to accept connections. When the peer connected to us,
    // its remote address is the one it called from, often with a passing port, so the first
    // address the caller knew is taken instead, or none.
    std::optional<Multiaddr> at;
    if ((*conn)->endpoint().is_dialer())
      at = (*conn)->endpoint().remote_address();
    else if (!peer.addrs.empty())
      at = peer.addrs.front();
    insert(peer.id, at, true);
  }
  // The remote address goes along so that query_request can judge whether this peer may name local
  // addresses.
  co_return Reply{std::move(answer), (*conn)->endpoint().remote_address()};
}

// ---- Serving peers.

std::optional<Message> Kademlia::State::answer(const PeerId& from, const ConnectionPtr& conn, Message request) {
  // Returns nothing both for ADD_PROVIDER, which has no answer, and for a refused request; serve
  // tells the two apart by the request type. Needs the table, so on_registered must have run.
  auto now = Clock::now();
  Message out;
  out.type = request.type;
  out.key = request.key;
  auto closer = [&] { return to_message_peers(table->closest(key_of(request.key), config.k, from)); };
  switch (request.type) {
    case MessageType::FindNode:
      out.closer_peers = closer();
      return out;
    case MessageType::GetValue:
      out.record = store.get(request.key, now);
      out.closer_peers = closer();
      return out;
    case MessageType::PutValue: {
      // The key stands in the message and again in its record. They have to agree, because only
      // the record is handed to the store.
      if (!request.record || request.record->key != request.key || request.key.empty()) {
        kLog.debug("kad: PUT_VALUE from {} without a matching record, dropped", from);
        return std::nullopt;
      }
      // Charged to the peer and to the host the connection comes from.
      Origin origin{from, host_of(conn->endpoint().remote_address())};
      if (auto st = store.put(*request.record, origin, now); !st) {
        kLog.debug("kad: PUT_VALUE from {} at {} refused: {}", from, origin.host, st.error().to_string());
        return std::nullopt;
      }
      // The request is sent back whole as the confirmation: put_value at the other end counts a
      // peer only when the echoed record equals the one it sent.
      return request;
    }
    case MessageType::AddProvider:
      // Only the sender itself may be announced as a provider.
      for (auto& p : request.provider_peers) {
        if (p.id != from) continue;
        // The addresses we hand out for it are held to the rules of those we
        // would dial on its word.
        PeerInfo info{p.id, {}};
        // Judged by where the connection comes from: a sender on a public address may announce
        // only public ones.
        const bool local_allowed = may_name_local_addresses(conn->endpoint().remote_address());
        for (auto& a : p.addrs)
          if (usable_address(a, p.id, local_allowed)) info.addrs.push_back(std::move(a));
        if (info.addrs.empty() && conn->endpoint().is_dialer()) info.addrs.push_back(conn->endpoint().remote_address());
        const auto host = host_of(conn->endpoint().remote_address());
        if (auto st = store.add_provider(request.key, info, host, now); !st)
          kLog.debug("kad: ADD_PROVIDER from {} at {} refused: {}", from, host, st.error().to_string());
      }
      return std::nullopt;
    case MessageType::GetProviders:
      for (auto& p : store.providers(request.key, now)) out.provider_peers.push_back({p.id, p.addrs, {}});
      out.closer_peers = closer();
      return out;
    case MessageType::Ping:
      return out;
  }
  // Reached only for a type value that none of the cases names. serve treats it as a refused
  // request and resets the stream.
  return std::nullopt;
}

asio::awaitable<void> Kademlia::State::serve(std::shared_ptr<State> self, ConnectionPtr conn,
                                              std::unique_ptr<Stream> stream) {
  Stream* raw = stream.get();
  // A peer may send several requests on one stream, one after another.
  while (!stopped) {
    // Only a placeholder, because the result has to outlive the inner block that fills it.
    base::Result<base::Bytes> body = base::fail("not read");
    {
      // The block ends this deadline as soon as the read is over, so time spent on the answer does
      // not count as idle. It bounds the whole read, so a peer that sends a request too slowly is
      // cut off as well.
      detail::Deadline idle(ex, config.inbound_idle_timeout, [raw] { raw->reset(); });
      body = co_await read_length_prefixed(*stream, config.max_message_size);
    }
    if (!body || stopped) break;
    auto request = Message::decode(*body);
    if (!request) {
      kLog.debug("kad: bad request from {}: {}", conn->peer_id(), request.error().to_string());
      stream->reset();
      break;
    }
    // ADD_PROVIDER has no answer; any other request without one was refused.
    bool expects_answer = request->type != MessageType::AddProvider;
    auto reply = answer(conn->peer_id(), conn, std::move(*request));
    // Nothing to send back after ADD_PROVIDER, whether the store took it or not; the next request
    // on the stream is read.
    if (!reply && !expects_answer) continue;
    if (!reply) {
      stream->reset();
      break;
    }
    // Each answer gets its own limit, so a peer that stops reading cannot hold the stream open.
    // Its reset makes the write below fail, which ends the loop.
    detail::Deadline write_bound(ex, config.request_timeout, [raw] { raw->reset(); });
    auto wire = reply->encode();
    if (!co_await write_length_prefixed(*stream, wire)) break;
  }
  (void)co_await stream->close_write();
  // Gives back the slot that on_inbound_stream took. The entry may be gone already, if the
  // connection closed first.
  if (auto it = self->inbound_streams.find(conn->id()); it != self->inbound_streams.end() && --it->second == 0)
    self->inbound_streams.erase(it);
}

// ---- Queries.

FindNodeResult Kademlia::State::closest_answered(const Query& q, size_t k) {
  // Walks from the nearest candidate outwards and keeps up to k that answered. The others are left
  // out, since a peer that failed or was not asked is no good for storing a record on.
  FindNodeResult r;
  for (const auto& [d, c] : q.candidates) {
    if (c.status != Candidate::Status::Answered) continue;
    // The depth of the nearest peer that answered gives the hops: a peer from our own table has
    // depth 0 and counts as 1 hop, one named in that peer's answer has depth 1 and counts as 2.
    if (r.closest.empty()) r.stats.hops = c.depth + 1;
    r.closest.push_back(c.info);
    if (r.closest.size() == k) break;
  }
  r.stats.requests = q.stats.requests;
  r.stats.successes = q.stats.successes;
  r.stats.failures = q.stats.failures;
  r.stats.dials = q.stats.dials;
  r.stats.skipped = q.stats.skipped;
  r.stats.duration = q.stats.duration;
  return r;
}

asio::awaitable<void> Kademlia::State::query_request(std::shared_ptr<State> self, std::shared_ptr<Query> q,
                                                      Distance d) {
  auto& c = q->candidates.at(d);
  Message request;
  request.type = q->type;
  request.key = q->key;
  // Copied before the wait, during which other answers add and erase candidates; afterwards the
  // entry is looked up again by its distance.
  auto depth = c.depth;
  auto peer = c.info;
  auto answer = co_await rpc(self, peer, std::move(request), true);
  // Taken off first, on success and failure alike. Both ways out then notify, so run_query can use
  // the free slot.
  --q->in_flight;
  // The candidate may have been dropped meanwhile only if it failed, which
  // it cannot have: a Waiting candidate is never pruned.
  auto it = q->candidates.find(d);
  if (!answer || !answer->message) {
    ++q->stats.failures;
    // A failed candidate no longer counts among the k closest, so run_query moves on to the next
    // one farther out.
    if (it != q->candidates.end()) it->second.status = Candidate::Status::Failed;
    if (!answer) kLog.debug("kad: {} request to {} failed: {}", message_type_name(q->type), peer.id,
                            answer.error().to_string());
    q->wake.notify();
    co_return;
  }
  ++q->stats.successes;
  if (it != q->candidates.end()) it->second.status = Candidate::Status::Answered;
  // At most k of the peers it names count: an honest answer has no more.
  // Their addresses are the answering peer's word: only a few sane ones are
  // kept, and local ones only from a peer that is itself local.
  const bool local_allowed = may_name_local_addresses(answer->remote);
  const DialAddressLimits limits{config.dial_addresses_per_transport, config.dial_addresses_per_peer};
  size_t taken = 0;
  for (auto& p : answer->message->closer_peers) {
    // The counter is compared before it is raised: with k = 20, peers 1 to 20 pass and the 21st
    // ends the loop. Our own id, skipped below, uses up a place too.
    if (taken++ == config.k) break;
    if (local && p.id == *local) continue;
    auto pd = distance(key_of(p.id.to_bytes()), q->target);
    // A peer already in the list keeps its status and depth, so it is not asked twice; only its
    // addresses may be added to. A new one lies one answer deeper than the peer that named it.
    auto [ins, fresh] = q->candidates.try_emplace(pd, Candidate{PeerInfo{p.id, {}}, Candidate::Status::Fresh, depth + 1});
    auto& addrs = ins->second.info.addrs;
    for (const auto& a : p.addrs) choose_dial_address(addrs, a, p.id, local_allowed, limits);
    // A newcomer with no address worth dialling is one we cannot reach,
    // unless we know it already.
    if (fresh && addrs.empty() && !live_connection(p.id) && !(table && table->find(p.id))) q->candidates.erase(ins);
  }
  // The candidate list stays bounded: the farthest peers nobody asked yet go.
  const size_t cap = config.k * 8;
  // Goes from the farthest candidate inwards. std::next(rit).base() is the forward iterator to the
  // element rit stands on, and the reverse iterator built from erase's result continues with the
  // next nearer one. Candidates already asked are stepped over, so the list can stay above the
  // cap. With k = 20 the cap is 160.
  for (auto rit = q->candidates.rbegin(); q->candidates.size() > cap && rit != q->candidates.rend();) {
    if (rit->second.status == Candidate::Status::Fresh)
      rit = decltype(rit)(q->candidates.erase(std::next(rit).base()));
    else
      ++rit;
  }
  // Runs after the named peers were merged, so an answer without the wanted value still moves the
  // lookup forward. Once the query has stopped, the callback is left alone.
  if (!q->stop && q->on_answer && q->on_answer(peer.id, *answer->message)) q->stop = true;
  q->wake.notify();
}

asio::awaitable<base::Result<std::shared_ptr<Query>>> Kademlia::State::run_query(
    std::shared_ptr<State> self, base::Bytes key, MessageType type,
    std::function<bool(const PeerId&, const Message&)> on_answer) {
  if (stopped || !table) co_return base::fail(error("kademlia is not running", Errc::aborted));
  // Shared with the spawned requests and the deadline, which may outlast this coroutine.
  auto q = std::make_shared<Query>(ex);
  q->target = key_of(key);
  q->key = std::move(key);
  q->type = type;
  q->on_answer = std::move(on_answer);
  // The starting candidates have depth 0 and the status Fresh, which is the enum's zero value.
  // They keep all the addresses the table has for them.
  for (const auto* e : table->closest(q->target, config.k))
    q->candidates.emplace(distance(e->key, q->target), Candidate{PeerInfo{e->peer, e->addrs}, {}, 0});
  if (q->candidates.empty()) co_return base::fail(error("the routing table is empty", Errc::no_peers));

  auto started = Clock::now();
  // Only raises a flag and wakes the loop, which then decides what to return.
  detail::Deadline deadline(ex, config.query_timeout, [q] {
    q->timed_out = true;
    q->wake.notify();
  });
  // Every wake-up starts the walk over from the nearest candidate, because an answer may have put
  // new peers ahead of those seen last time.
  for (;;) {
    if (stopped) co_return base::fail(error("kademlia is shut down", Errc::aborted));
    if (q->stop || q->timed_out) break;
    // Walk the k closest candidates still in the running: start requests to
    // those not asked yet, and see whether all of them answered.
    size_t live = 0;
    bool all_answered = true;
    for (auto& [d, c] : q->candidates) {
      // Past its dials, a query asks only the peers it is connected to.
      bool needs_dial = c.status == Candidate::Status::Fresh && !live_connection(c.info.id);
      // A skipped candidate stays skipped and does not count as live. The k closest are then
      // filled up from farther peers that are already connected, so a query out of dials can still
      // end well.
      if (needs_dial && q->stats.dials >= config.max_dials_per_query) {
        c.status = Candidate::Status::Skipped;
        ++q->stats.skipped;
      }
      if (c.status == Candidate::Status::Failed || c.status == Candidate::Status::Skipped) continue;
      // Stops at live candidate k + 1: with k = 20, twenty are looked at and the next one ends the
      // walk. Failed and skipped ones were passed over above and take no place.
      if (live++ == config.k) break;
      if (c.status != Candidate::Status::Answered) all_answered = false;
      if (c.status == Candidate::Status::Fresh && q->in_flight < config.alpha) {
        // Status and counters change before the request is spawned, so a later walk does not ask
        // this peer again and query_request finds the one it takes off in_flight.
        c.status = Candidate::Status::Waiting;
        ++q->in_flight;
        ++q->stats.requests;
        if (needs_dial) ++q->stats.dials;
        asio::co_spawn(ex, query_request(self, q, d), asio::detached);
      }
    }
    // Done when the k closest live candidates have answered. With no live candidate left,
    // all_answered is still true and the loop ends too. With nothing in flight, no answer would
    // come to wake the wait.
    if (all_answered || q->in_flight == 0) break;
    co_await q->wake.wait();
  }
  q->stats.duration = Clock::now() - started;
  // Requests still in flight finish on their own; what they learn no longer
  // reaches the caller, whose state the callback may point into.
  bool ended_early = q->stop;
  q->stop = true;
  q->on_answer = nullptr;
  // A timeout is an error only if nobody answered. If some peers did, the query is returned and
  // the caller works with what they said. An end asked for by the callback counts as success even
  // if the deadline passed as well.
  if (q->timed_out && !ended_early) {
    bool any = std::any_of(q->candidates.begin(), q->candidates.end(),
                           [](const auto& e) { return e.second.status == Candidate::Status::Answered; });
    if (!any) co_return base::fail(error("the query timed out", Errc::timeout));
  }
  co_return q;
}

asio::awaitable<size_t> Kademlia::State::send_to_all(std::shared_ptr<State> self, std::vector<PeerInfo> peers,
                                                     Message request, bool expect_answer,
                                                     std::function<bool(const Message&)> accepted) {
  struct Round {
    explicit Round(const asio::any_io_executor& ex) : done(ex) {}
    detail::Signal done;
    size_t pending = 0;
    size_t ok = 0;
  };
  // Shared by the spawned requests and this coroutine, so whichever ends last frees it.
  auto round = std::make_shared<Round>(ex);
  // Set in full before the first request starts, so an early finisher cannot bring it to zero
  // while others are still to be spawned. With no peers it is 0, the wait is skipped and the
  // result is 0.
  round->pending = peers.size();
  for (auto& p : peers) {
    // The lambda captures nothing and takes everything as arguments, which are moved or copied
    // into the coroutine frame. Captures would live in the lambda object, which is gone once this
    // statement ends, while the coroutine still runs.
    asio::co_spawn(
        ex,
        [](std::shared_ptr<State> self, std::shared_ptr<Round> round, PeerInfo p, Message request, bool expect,
           std::function<bool(const Message&)> accepted) -> asio::awaitable<void> {
          auto r = co_await self->rpc(self, std::move(p), std::move(request), expect);
          // Without an expected answer, a request that was sent counts as a success. Otherwise
          // there must be an answer, and `accepted` must agree to it; an empty `accepted` takes
          // every answer.
          if (r && (!expect || (r->message && (!accepted || accepted(*r->message))))) ++round->ok;
          if (--round->pending == 0) round->done.notify();
        }(self, round, std::move(p), request, expect_answer, accepted),
        asio::detached);
  }
  while (round->pending > 0) co_await round->done.wait();
  co_return round->ok;
}

asio::awaitable<base::Result<QueryStats>> Kademlia::State::bootstrap(std::shared_ptr<State> self) {
  QueryStats total;
  // The walks run one after another, so their durations add up. For the hops the longest path
  // counts: walks of 3 and 5 hops give 5.
  auto add = [&total](const QueryStats& s) {
    total.requests += s.requests;
    total.successes += s.successes;
    total.failures += s.failures;
    total.dials += s.dials;
    total.skipped += s.skipped;
    total.duration += s.duration;
    total.hops = std::max(total.hops, s.hops);
  };
  // Our own id first (it fills the buckets near us), then random ids, which
  // land in the far buckets the self lookup does not reach.
  // Arguments are named objects throughout: g++ 12 mishandles temporaries
  // with destructors inside a co_await expression.
  base::Bytes own = local->to_bytes();
  auto self_lookup = co_await run_query(self, std::move(own), MessageType::FindNode, {});
  // If the lookup of our own id fails, the whole bootstrap fails; a random walk that fails below
  // only adds nothing to the totals.
  if (!self_lookup) co_return std::unexpected(std::move(self_lookup.error()));
  add(closest_answered(**self_lookup, config.k).stats);
  for (int i = 0; i < 3 && !stopped; ++i) {
    base::Bytes random = PeerId::random().to_bytes();
    auto walk = co_await run_query(self, std::move(random), MessageType::FindNode, {});
    if (walk) add(closest_answered(**walk, config.k).stats);
  }
  co_return total;
}

asio::awaitable<void> Kademlia::State::bootstrap_loop(std::shared_ptr<State> self) {
  while (!stopped) {
    // as_tuple hands a cancelled wait back as a value, not an exception. Both shutdown, which
    // cancels the timer, and insert, which moves it, therefore just resume the loop, and the
    // checks below tell which it was.
    co_await bootstrap_timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped) break;
    // Moved ahead (a first entry arrived): wait for the new time.
    if (bootstrap_timer->expiry() > Clock::now()) continue;
    // Set before the walk, so the interval runs from start to start and an entry that arrives
    // during the walk finds a timer it can move. If the walk takes longer than the interval, the
    // next wait returns at once.
    bootstrap_timer->expires_after(config.bootstrap_interval);
    if (table->size() == 0 || bootstrapping) continue;
    bootstrapping = true;
    auto r = co_await bootstrap(self);
    bootstrapping = false;
    if (!r && !stopped) kLog.debug("kad: bootstrap walk failed: {}", r.error().to_string());
  }
}

// ---- Kademlia.

Kademlia::Kademlia(KademliaConfig config, EventSink<KademliaEvent> sink)
    : state_(std::make_shared<State>(std::move(config), std::move(sink))) {}

// Coroutines may still hold the State after this object is gone; shutdown tells them to stop.
Kademlia::~Kademlia() { shutdown(); }

std::vector<std::string> Kademlia::protocols() const { return {std::string(kProtocol)}; }

void Kademlia::on_registered(Swarm& swarm) {
  auto& s = *state_;
  s.swarm = &swarm;
  s.ex = swarm.executor();
  s.local = swarm.local_peer_id();
  s.table.emplace(swarm.local_peer_id(), s.config.k, s.config.max_addresses_per_peer);
  // An interval of zero turns the periodic walks off. There is then no timer, and a first table
  // entry does not start a walk either.
  if (s.config.bootstrap_interval.count() > 0) {
    s.bootstrap_timer = std::make_unique<asio::steady_timer>(s.ex);
    s.bootstrap_timer->expires_after(s.config.bootstrap_interval);
    asio::co_spawn(s.ex, s.bootstrap_loop(state_), asio::detached);
  }
}

void Kademlia::on_connection_established(const ConnectionPtr& conn) {
  auto& s = *state_;
  if (s.table) s.table->set_connected(conn->peer_id(), true, Clock::now());
  if (!conn->endpoint().is_dialer() && !s.stopped) {
    s.fresh_inbound.insert(conn->id());
    // The handler holds the timer, which would otherwise be destroyed at the end of this block and
    // cancel its wait. State and connection are held weakly, so the timer does not prolong the
    // life of either.
    auto timer = std::make_shared<asio::steady_timer>(s.ex, s.config.request_timeout);
    timer->async_wait([timer, w = std::weak_ptr<State>(state_), c = std::weak_ptr<ConnectionHandle>(conn)](
                          const boost::system::error_code&) {
      auto st = w.lock();
      auto conn = c.lock();
      // erase returns 0 when the connection closed earlier and took its entry along. Otherwise the
      // entry is now gone, and keep_alive no longer holds the connection for being new.
      if (!st || !conn || !st->fresh_inbound.erase(conn->id())) return;
      conn->keep_alive_changed();
    });
  }
  // A connection the peer made to us serves the waiting requests just as well as one we dialled.
  s.finish_waiters(conn->peer_id(), conn, std::nullopt);
}

void Kademlia::on_connection_closed(const ConnectionPtr& conn) {
  auto& s = *state_;
  s.inbound_streams.erase(conn->id());
  s.fresh_inbound.erase(conn->id());
  // The peer may have a second connection open; it counts as disconnected only when no live one is
  // left.
  if (s.table && s.swarm && !s.live_connection(conn->peer_id()))
    s.table->set_connected(conn->peer_id(), false, Clock::now());
}

void Kademlia::on_dial_failure(const std::optional<PeerId>& peer, const DialError& error) {
  // A dial that named no peer cannot be matched to a waiter.
  if (peer) state_->finish_waiters(*peer, nullptr, error.message);
}

void Kademlia::on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) {
  auto& s = *state_;
  // Creates the entry at 0 for the connection's first stream. With a limit of 2, streams one and
  // two find 0 and 1 here, and a third finds 2 and is refused until serve ends one of the others.
  auto& n = s.inbound_streams[conn->id()];
  if (s.stopped || n >= s.config.max_inbound_streams_per_connection) {
    kLog.debug("kad: {} has {} streams open already, one more refused", conn->peer_id(), n);
    stream.stream->reset();
    return;
  }
  // Counted here and not in serve, so that streams arriving close together are all seen by the
  // limit.
  ++n;
  asio::co_spawn(s.ex, s.serve(state_, conn, std::move(stream.stream)), asio::detached);
}

// `busy` goes by peer, so a request of ours holds every connection to that peer; fresh_inbound
// goes by connection. Whoever changes either one's outcome has to call keep_alive_changed, as
// release and the timer for new connections do.
bool Kademlia::keep_alive(const ConnectionPtr& conn) const {
  return state_->busy.contains(conn->peer_id()) || state_->fresh_inbound.contains(conn->id());
}

std::vector<Multiaddr> Kademlia::addresses_of_peer(const PeerId& peer) const {
  return state_->known_addresses(peer);
}

bool Kademlia::add_address(const PeerId& peer, const Multiaddr& addr) {
  auto& s = *state_;
  // An address may go without a peer id, but one that ends in another peer's id is refused.
  if (auto named = addr.peer_id(); named && *named != peer) return false;
  bool connected = s.swarm && s.swarm->is_connected(peer);
  // An address a connected peer gives for itself (identify's listen
  // addresses) is its word, held to the rules of a peer named in an answer:
  // a peer on a public address does not put loopback or private addresses
  // into our table, to be dialled by our lookups and handed to others.
  if (connected) {
    // One connection on a local address is enough to let the peer name local addresses.
    bool local_allowed = false;
    for (const auto& c : s.swarm->connections_to(peer))
      local_allowed = local_allowed || may_name_local_addresses(c->endpoint().remote_address());
    if (!usable_address(addr, peer, local_allowed)) return false;
  }
  return s.insert(peer, addr, connected);
}

void Kademlia::remove_peer(const PeerId& peer) {
  if (state_->table) state_->table->remove(peer);
}

size_t Kademlia::num_peers() const { return state_->table ? state_->table->size() : 0; }

std::vector<PeerInfo> Kademlia::closest_local_peers(base::ByteView key, size_t count) const {
  std::vector<PeerInfo> out;
  if (!state_->table) return out;
  for (const auto* e : state_->table->closest(key_of(key), count)) out.push_back({e->peer, e->addrs});
  return out;
}

size_t Kademlia::routing_table_memory() const { return state_->table ? state_->table->memory() : 0; }

// Returns the closest peers that answered. The target itself is among them only if it was asked
// and answered too.
asio::awaitable<base::Result<FindNodeResult>> Kademlia::find_node(PeerId target) {
  co_return co_await get_closest_peers(target.to_bytes());
}

asio::awaitable<base::Result<FindNodeResult>> Kademlia::get_closest_peers(base::Bytes key) {
  // This copy keeps the State alive if the Kademlia object is destroyed while the query waits.
  // After a wait, use `s` and not the members of `this`.
  auto s = state_;
  auto q = co_await s->run_query(s, std::move(key), MessageType::FindNode, {});
  if (!q) co_return std::unexpected(std::move(q.error()));
  auto r = State::closest_answered(**q, s->config.k);
  // The query also ends normally when every candidate failed, which leaves nothing to return.
  if (r.closest.empty()) co_return base::fail(error("no peer answered", Errc::not_found));
  co_return r;
}

asio::awaitable<base::Result<PutResult>> Kademlia::put_value(Record record) {
  auto s = state_;
  if (record.key.empty()) co_return base::fail(error("a record needs a key", Errc::invalid));
  // Our own store comes first, and without an origin, as the record is not another peer's. If the
  // store refuses it, nothing is sent; if the lookup fails afterwards, the record stays here
  // although the caller gets an error.
  if (auto st = s->store.put(record, std::nullopt, Clock::now()); !st)
    co_return std::unexpected(std::move(st.error()));
  auto closest = co_await get_closest_peers(record.key);
  if (!closest) co_return std::unexpected(std::move(closest.error()));
  Message put;
  put.type = MessageType::PutValue;
  put.key = record.key;
  put.record = record;
  PutResult r;
  r.stats = closest->stats;
  std::function<bool(const Message&)> echoed = [record](const Message& echo) { return echo.record == record; };
  // Counts only the remote peers that echoed the record unchanged, not our own copy.
  r.stored = co_await s->send_to_all(s, std::move(closest->closest), std::move(put), true, std::move(echoed));
  co_return r;
}

asio::awaitable<base::Result<GetValueResult>> Kademlia::get_value(base::Bytes key) {
  auto s = state_;
  // A record in our own store is returned at once, without asking the network, and with empty
  // statistics.
  if (auto mine = s->store.get(key, Clock::now())) co_return GetValueResult{std::move(*mine), *s->local, {}};
  std::optional<GetValueResult> found;
  // `found` is captured by reference. That works because run_query clears the callback before it
  // hands back the query, so a late answer does not write to it. The first record with the right
  // key wins and ends the lookup; records from different peers are not compared.
  std::function<bool(const PeerId&, const Message&)> on_answer = [&found, key](const PeerId& from, const Message& m) {
    if (!m.record || m.record->key != key) return false;
    if (!found) found = GetValueResult{*m.record, from, {}};
    return true;
  };
  auto q = co_await s->run_query(s, key, MessageType::GetValue, std::move(on_answer));
  if (!q) co_return std::unexpected(std::move(q.error()));
  if (!found) co_return base::fail(error("no peer holds a record for this key", Errc::not_found));
  found->stats = State::closest_answered(**q, s->config.k).stats;
  co_return std::move(*found);
}

asio::awaitable<base::Result<PutResult>> Kademlia::start_providing(base::Bytes key) {
  auto s = state_;
  if (key.empty()) co_return base::fail(error("a provider key cannot be empty", Errc::invalid));
  PeerInfo me{*s->local, s->swarm ? s->swarm->listen_addresses() : std::vector<Multiaddr>{}};
  // Trimmed before the entry is stored and sent, so both carry the same addresses.
  if (me.addrs.size() > kMaxAddressesPerPeer) me.addrs.resize(kMaxAddressesPerPeer);
  if (auto st = s->store.add_provider(key, me, std::nullopt, Clock::now()); !st)
    co_return std::unexpected(std::move(st.error()));
  auto closest = co_await get_closest_peers(key);
  if (!closest) co_return std::unexpected(std::move(closest.error()));
  Message add;
  add.type = MessageType::AddProvider;
  add.key = key;
  add.provider_peers.push_back({me.id, me.addrs, ConnectionType::Connected});
  PutResult r;
  r.stats = closest->stats;
  // ADD_PROVIDER has no answer, so `stored` here is the number of peers the message was sent to,
  // not of those that kept it.
  r.stored = co_await s->send_to_all(s, std::move(closest->closest), std::move(add), false, {});
  co_return r;
}

asio::awaitable<base::Result<ProvidersResult>> Kademlia::get_providers(base::Bytes key) {
  auto s = state_;
  ProvidersResult out;
  // Keeps at most k providers and one entry for each peer. The first mention wins, so addresses
  // given for the same peer later are dropped.
  auto add = [&out, k = s->config.k](const PeerInfo& p) {
    if (out.providers.size() >= k) return;
    if (std::none_of(out.providers.begin(), out.providers.end(), [&](const PeerInfo& x) { return x.id == p.id; }))
      out.providers.push_back(p);
  };
  for (const auto& p : s->store.providers(key, Clock::now())) add(p);
  std::function<bool(const PeerId&, const Message&)> on_answer = [&](const PeerId&, const Message& m) {
    for (const auto& p : m.provider_peers) add(PeerInfo{p.id, p.addrs});
    // The lookup stops once k different providers are known; until then it runs on through the
    // closest peers.
    return out.providers.size() >= s->config.k;
  };
  auto q = co_await s->run_query(s, key, MessageType::GetProviders, std::move(on_answer));
  // A failed query, for example with an empty routing table, is no error if our own store already
  // gave providers.
  if (!q && out.providers.empty()) co_return std::unexpected(std::move(q.error()));
  if (q) out.stats = State::closest_answered(**q, s->config.k).stats;
  if (out.providers.empty()) co_return base::fail(error("no provider found for this key", Errc::not_found));
  co_return out;
}

asio::awaitable<base::Result<QueryStats>> Kademlia::bootstrap() {
  auto s = state_;
  co_return co_await s->bootstrap(s);
}

// Stores on this node only; put_value also sends the record to the closest peers.
base::Status Kademlia::store_record(const Record& record) {
  if (record.key.empty()) return base::fail(error("a record needs a key", Errc::invalid));
  return state_->store.put(record, std::nullopt, Clock::now());
}

std::optional<Record> Kademlia::local_record(base::ByteView key) const { return state_->store.get(key, Clock::now()); }
size_t Kademlia::num_records() const { return state_->store.num_records(); }
size_t Kademlia::num_provider_keys() const { return state_->store.num_provider_keys(); }

void Kademlia::shutdown() {
  auto& s = *state_;
  // Makes a second call harmless, as when the owner shuts down first and the destructor follows.
  if (s.stopped) return;
  // Set before anything is woken, so that resumed coroutines see it and leave. From here on,
  // release no longer touches the swarm either.
  s.stopped = true;
  if (s.bootstrap_timer) s.bootstrap_timer->cancel();
  // Taken out of the State first, so a connection or dial failure reported later finds no waiters
  // to end a second time.
  auto all = std::move(s.waiters);
  s.waiters.clear();
  for (auto& [peer, list] : all)
    for (auto& w : list) {
      w->done = true;
      w->failure = "kademlia is shut down";
      w->signal.notify();
    }
}

}  // namespace p2p::kad
