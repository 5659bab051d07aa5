/*
 * Learns whether this node can be reached from outside by asking connected peers to dial it back,
 * and gives other peers the same service. A timer loop runs the client probes: each takes our
 * candidate addresses, asks peers in turn until one gives an answer that counts, and feeds the
 * outcome to a status tracker and the event sink. The server half reads one request per inbound
 * stream, checks and throttles it, dials the asker and replies. Both halves work on one shared
 * state, which needs on_registered() first for its swarm, executor and timer. After shutdown, a
 * stop flag tells resumed coroutines to leave the swarm alone.
 */
#include "p2p/autonat.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <deque>
#include <random>
#include <unordered_map>

#include "autonat/dial_back.hpp"
#include "autonat/message.hpp"
#include "autonat/status_tracker.hpp"
#include "base/log.hpp"
#include "p2p/address_scope.hpp"
#include "p2p/error.hpp"
#include "p2p/own_addresses.hpp"
#include "core/deadline.hpp"
#include "swarm/protocols.hpp"

namespace p2p {

namespace {

inline const base::Logger kLog{"libp2p::autonat"};
using Clock = std::chrono::steady_clock;

base::Error probe_error(Errc kind, std::string message) { return base::Error(std::move(message)).with_kind(kind); }

// A server's answer, and what we tell the peer that asked.
struct Answer {
  autonat::DialResponse response;
  // Outcome for the local event: the address reached, or an error whose kind matches the status
  // sent.
  base::Result<Multiaddr> result;
};

// Uses one text for both the peer's response and the local error. A status other than DialRefused
// or DialError gets the kind bad_request.
Answer refuse(AutonatResponseStatus status, std::string text) {
  Errc kind = status == AutonatResponseStatus::DialRefused  ? Errc::refused
              : status == AutonatResponseStatus::DialError ? Errc::dial_error
                                                            : Errc::bad_request;
  // Built before `text` is moved into the response; the other order would read a moved-from
  // string.
  auto err = probe_error(kind, text);
  return Answer{autonat::DialResponse{status, std::move(text), std::nullopt}, std::unexpected(std::move(err))};
}

}  // namespace

std::string_view response_status_name(AutonatResponseStatus status) {
  switch (status) {
    case AutonatResponseStatus::Ok: return "OK";
    case AutonatResponseStatus::DialError: return "E_DIAL_ERROR";
    case AutonatResponseStatus::DialRefused: return "E_DIAL_REFUSED";
    case AutonatResponseStatus::BadRequest: return "E_BAD_REQUEST";
    case AutonatResponseStatus::InternalError: return "E_INTERNAL_ERROR";
  }
  // Reached for a value that none of the cases names, as the switch has no default.
  return "UNKNOWN";
}

std::string NatStatus::to_string() const {
  switch (kind) {
    case Kind::Unknown: return "Unknown";
    case Kind::Private: return "Private";
    case Kind::Public: return fmt::format("Public({})", address);
  }
  return "Unknown";
}

// Held by shared_ptr in the Autonat object and in the coroutines it spawns, so a suspended
// coroutine still finds it after the Autonat object is destroyed.
struct Autonat::State {
  // The tracker reads `config`, not the moved-from `c`. This relies on `config` being declared
  // before `tracker`, because members initialise in declaration order.
  State(AutonatConfig c, std::shared_ptr<Identify> id, EventSink<AutonatEvent> s)
      : config(std::move(c)), identify(std::move(id)), sink(std::move(s)), tracker(config.confidence_max) {}

  AutonatConfig config;
  std::shared_ptr<Identify> identify;
  EventSink<AutonatEvent> sink;
  // Null until on_registered(). Shutdown does not clear it, so `stopped` is what warns a resumed
  // coroutine not to use it.
  Swarm* swarm = nullptr;
  asio::any_io_executor ex;
  bool stopped = false;

  // Client.
  autonat::StatusTracker tracker;
  // Optional because a timer needs an executor, which is known only at registration.
  std::optional<asio::steady_timer> timer;
  // Keeps the scheduled probe and probe_now() from overlapping.
  bool probing = false;
  // Servers asked, and when; a peer is asked again only after the throttle period.
  std::unordered_map<PeerId, Clock::time_point> asked;
  std::mt19937_64 rng{std::random_device{}()};

  // Server: requests taken within the last period (at most the global
  // maximum, as more are refused), and dial-backs under way.
  std::deque<std::pair<Clock::time_point, PeerId>> recent;
  size_t in_flight = 0;

  std::vector<Multiaddr> candidates() const;
  std::vector<ConnectionPtr> servers();
  asio::awaitable<base::Result<Multiaddr>> ask(const ConnectionPtr& conn, std::vector<Multiaddr> addrs);
  // Refuses the request when it is over a limit; otherwise counts it.
  std::optional<Answer> throttle(const PeerId& client);
  asio::awaitable<Answer> answer(std::shared_ptr<State> self, ConnectionPtr conn, base::Bytes request);

  static asio::awaitable<void> client_loop(std::shared_ptr<State> st);
  static asio::awaitable<void> probe(std::shared_ptr<State> st);
  static asio::awaitable<void> serve(std::shared_ptr<State> st, ConnectionPtr conn, std::unique_ptr<Stream> s);
};

Autonat::Autonat(AutonatConfig config, std::shared_ptr<Identify> identify, EventSink<AutonatEvent> sink)
    : state_(std::make_shared<State>(std::move(config), std::move(identify), std::move(sink))) {}

Autonat::~Autonat() { shutdown(); }

std::vector<std::string> Autonat::protocols() const { return {std::string(kAutonatProtocol)}; }

NatStatus Autonat::status() const { return state_->tracker.status(); }
unsigned Autonat::confidence() const { return state_->tracker.confidence(); }
std::vector<Multiaddr> Autonat::candidate_addresses() const { return state_->candidates(); }

// Does not wait for running coroutines. Cancelling the timer wakes the client loop, which sees
// `stopped` and returns instead of sleeping out its delay.
void Autonat::shutdown() {
  state_->stopped = true;
  if (state_->timer) state_->timer->cancel();
}

// ---- client

std::vector<Multiaddr> Autonat::State::candidates() const {
  std::vector<Multiaddr> out;
  if (!swarm) return out;
  for (auto& a : own_address_candidates(*swarm, identify.get())) {
    // Counts addresses kept, not addresses seen: with a maximum of 2 and only global ones wanted,
    // the list private, global, global still yields both global addresses.
    if (out.size() >= config.max_peer_addresses) break;
    if (config.only_global_ips && !is_global(a)) continue;
    out.push_back(std::move(a));
  }
  return out;
}

// Direct connections to the peers we may ask now, in random order.
std::vector<ConnectionPtr> Autonat::State::servers() {
  std::vector<ConnectionPtr> out;
  if (!config.use_connected || !swarm) return out;
  auto now = Clock::now();
  // Expired entries go first, so mere presence in `asked` means throttled below. With a period of
  // 90 s, a peer asked at 0 s is skipped at 89 s and eligible again at 90 s.
  std::erase_if(asked, [&](const auto& e) { return now - e.second >= config.throttle_server_period; });
  for (const auto& peer : swarm->connected_peers()) {
    if (asked.contains(peer)) continue;
    // Skips only peers known to lack the protocol. One with no identify record, or with an empty
    // protocol list, is still tried, and opening the stream settles it.
    if (identify)
      if (const auto* info = identify->info(peer); info && !info->protocols.empty() &&
                                                  std::find(info->protocols.begin(), info->protocols.end(),
                                                            kAutonatProtocol) == info->protocols.end())
        continue;
    // Takes at most one connection per peer, the first that is direct and not closing. A peer
    // reached only through relays adds nothing.
    for (const auto& c : swarm->connections_to(peer)) {
      if (c->is_closing() || c->endpoint().is_relayed()) continue;
      out.push_back(c);
      break;
    }
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// Sends one DIAL, reads one reply and turns its status into an address or an error kind. The kinds
// matter to probe(): dial_error counts as evidence of being private, while a refusal or a bad
// response does not.
asio::awaitable<base::Result<Multiaddr>> Autonat::State::ask(const ConnectionPtr& conn, std::vector<Multiaddr> addrs) {
  // Written before the first wait: the swarm may be gone when it ends.
  autonat::Message request{autonat::DialRequest{swarm->local_peer_id(), std::move(addrs)}};
  auto bytes = request.encode();
  auto opened = co_await conn->open_stream(detail::one_protocol(kAutonatProtocol));
  // Passed on unwrapped; probe() looks for unsupported_protocol in it to decide whether to try the
  // next peer.
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto& s = *opened->stream;
  base::Result<base::Bytes> body;
  bool timed_out = false;
  {
    // One limit for the write and the read together; opening the stream is outside it. On expiry
    // the reset ends whichever of the two is pending.
    detail::Deadline d(ex, config.timeout, [&s] { s.reset(); });
    auto sent = co_await write_length_prefixed(s, bytes);
    if (sent) body = co_await read_length_prefixed(s, autonat::kMaxMessageSize);
    else body = std::unexpected(std::move(sent.error()));
    timed_out = d.fired();
  }
  // Tested before `body`, since a reset by the deadline would otherwise be reported as an ordinary
  // exchange failure.
  if (timed_out) co_return std::unexpected(probe_error(Errc::timeout, "autonat: no answer in time"));
  if (!body) co_return base::fail("autonat: cannot exchange the request", std::move(body.error()));
  (void)co_await s.close_write();
  auto msg = autonat::Message::decode(*body);
  if (!msg) co_return std::unexpected(probe_error(Errc::bad_response, msg.error().message()));
  const auto* resp = std::get_if<autonat::DialResponse>(&msg->body);
  if (!resp) co_return std::unexpected(probe_error(Errc::bad_response, "autonat: answered with a DIAL"));
  auto text = fmt::format("autonat: {} {}", response_status_name(resp->status), resp->status_text);
  switch (resp->status) {
    case AutonatResponseStatus::Ok:
      if (!resp->addr) co_return std::unexpected(probe_error(Errc::bad_response, "autonat: OK without the address reached"));
      co_return *resp->addr;
    case AutonatResponseStatus::DialError: co_return std::unexpected(probe_error(Errc::dial_error, text));
    case AutonatResponseStatus::DialRefused: co_return std::unexpected(probe_error(Errc::refused, text));
    // BadRequest and InternalError land here: they say nothing about whether we can be reached.
    default: co_return std::unexpected(probe_error(Errc::bad_response, text));
  }
}

// The client's schedule: the first probe after the boot delay, then again
// and again, more often while the status is unsure.
asio::awaitable<void> Autonat::State::client_loop(std::shared_ptr<State> st) {
  auto delay = st->config.boot_delay;
  while (!st->stopped) {
    st->timer->expires_after(delay);
    // as_tuple delivers a cancelled wait as an error code instead of an exception. The code is
    // ignored because `stopped` tells the two cases apart.
    co_await st->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (st->stopped) co_return;
    co_await probe(st);
    // Chosen after the probe has finished, so a status it has just confirmed lengthens the very
    // next wait.
    delay = st->tracker.confirmed() ? st->config.refresh_interval : st->config.retry_interval;
  }
}

asio::awaitable<void> Autonat::State::probe(std::shared_ptr<State> st) {
  // A call made while another probe runs is dropped, not queued.
  if (st->probing || st->stopped || !st->swarm) co_return;
  st->probing = true;
  std::optional<PeerId> server;
  // Stands as the result when servers() returns nobody.
  base::Result<Multiaddr> result = std::unexpected(probe_error(Errc::no_server, "autonat: no peer to ask"));
  auto addrs = st->candidates();
  if (addrs.empty()) {
    result = std::unexpected(probe_error(Errc::no_addresses, "autonat: no address to ask about"));
  } else {
    // Peers that turn out not to speak the protocol cost nothing; the
    // first that does answers this probe.
    for (const auto& conn : st->servers()) {
      if (st->stopped) break;
      // Noted before asking, so a peer that fails or lacks the protocol also waits out the
      // throttle period.
      st->asked[conn->peer_id()] = Clock::now();
      server = conn->peer_id();
      result = co_await st->ask(conn, addrs);
      // Only a missing protocol moves on to the next peer. If A lacks it and B refuses, the probe
      // ends with B's refusal, C is not asked, and both A and B are now throttled.
      if (result || result.error().root_kind() != Errc::unsupported_protocol) break;
    }
  }
  // Cleared before the sink is awaited, so a slow event consumer does not hold back the next
  // probe.
  st->probing = false;
  if (st->stopped) co_return;
  // Stays empty for a timeout, a refusal or no server, and the tracker is then left untouched.
  std::optional<NatStatus> evidence;
  if (result) evidence = NatStatus::public_at(*result);
  else if (result.error().kind() == Errc::dial_error) evidence = NatStatus::private_();
  kLog.debug("probe via {}: {}", server ? server->to_string() : "nobody",
             result ? result->to_string() : result.error().to_string());
  if (evidence)
    if (auto old = st->tracker.record(*evidence)) {
      // The status change is reported ahead of the probe that caused it.
      AutonatEvent changed(AutonatStatusChanged{*old, st->tracker.status()});
      co_await st->sink(std::move(changed));
    }
  // Sent for failed probes too; `server` is empty when nobody was asked.
  AutonatEvent done(AutonatOutboundProbe{std::move(server), std::move(result)});
  co_await st->sink(std::move(done));
}

// The timer must exist before the client loop is spawned, as the loop uses it without a check.
void Autonat::on_registered(Swarm& swarm) {
  state_->swarm = &swarm;
  state_->ex = swarm.executor();
  state_->timer.emplace(state_->ex);
  asio::co_spawn(state_->ex, State::client_loop(state_), asio::detached);
}

void Autonat::probe_now() {
  if (!state_->swarm) return;
  asio::co_spawn(state_->ex, State::probe(state_), asio::detached);
}

// ---- server

std::optional<Answer> Autonat::State::throttle(const PeerId& client) {
  // Entries are appended in time order, so the expired ones are at the front and popping can stop
  // at the first live one.
  auto now = Clock::now();
  while (!recent.empty() && now - recent.front().first >= config.throttle_clients_period) recent.pop_front();
  size_t from_peer = static_cast<size_t>(
      std::count_if(recent.begin(), recent.end(), [&](const auto& e) { return e.second == client; }));
  // The `in_flight` test covers dial-backs that outlast the period: their entries have left
  // `recent`, yet they still occupy the node.
  if (recent.size() >= config.throttle_clients_global_max || in_flight >= config.throttle_clients_global_max)
    return refuse(AutonatResponseStatus::DialRefused, "too many dial requests");
  if (from_peer >= config.throttle_clients_peer_max)
    return refuse(AutonatResponseStatus::DialRefused, "too many dial requests from this peer");
  // Only accepted requests are recorded. With a per-peer maximum of 3, a fourth is refused until
  // the oldest has aged out, and retrying meanwhile does not prolong that.
  recent.emplace_back(now, client);
  return std::nullopt;
}

// `self` keeps the state alive in the coroutine's frame, as a member coroutine holds only a bare
// `this`.
asio::awaitable<Answer> Autonat::State::answer(std::shared_ptr<State> self, ConnectionPtr conn, base::Bytes request) {
  auto msg = autonat::Message::decode(request);
  if (!msg) co_return refuse(AutonatResponseStatus::BadRequest, msg.error().message());
  auto* dial = std::get_if<autonat::DialRequest>(&msg->body);
  if (!dial) co_return refuse(AutonatResponseStatus::BadRequest, "expected a DIAL");
  const PeerId client = conn->peer_id();
  // A peer may ask only about itself, under the id its connection has.
  if (dial->peer != client) co_return refuse(AutonatResponseStatus::BadRequest, "the peer id is not the connection's");
  // Over a relay the asker's IP is not known, and the relay's is not theirs.
  if (conn->endpoint().is_relayed()) co_return refuse(AutonatResponseStatus::DialRefused, "request over a relayed connection");
  const Multiaddr observed = conn->endpoint().remote_address();
  if (config.only_global_ips && !is_global(observed))
    co_return refuse(AutonatResponseStatus::DialRefused, "the connection is not from a global address");
  auto targets = autonat::dial_back_addresses(observed, client, dial->addrs, config.max_peer_addresses);
  if (targets.empty()) co_return refuse(AutonatResponseStatus::DialRefused, "no address to dial at the observed IP");
  // Comes last because it counts the request: those refused above use up no quota. No wait
  // separates it from the increment below, so another request on this executor cannot slip in
  // between.
  if (auto refused = throttle(client)) co_return std::move(*refused);

  // The loop below leaves by break, not co_return, so that the matching decrement is reached.
  ++in_flight;
  // One limit shared by all targets and checked only between dials. With a timeout of 15 s, a
  // second dial begun at 10 s may end at 20 s, but no third one starts.
  const auto give_up = Clock::now() + config.timeout;
  std::vector<std::string> failures;
  std::optional<Multiaddr> reached;
  for (const auto& target : targets) {
    if (self->stopped || !swarm || Clock::now() >= give_up) break;
    auto r = co_await swarm->dial_back(target, client);
    // The node may have stopped during the dial; even a success is then dropped, and serve()
    // resets the stream.
    if (self->stopped) break;
    if (r) {
      reached = target;
      break;
    }
    failures.push_back(fmt::format("{}: {}", target, r.error().to_string()));
  }
  --in_flight;
  if (reached) co_return Answer{autonat::DialResponse{AutonatResponseStatus::Ok, "", *reached}, *reached};
  std::string list;
  for (const auto& f : failures) list += (list.empty() ? "" : "; ") + f;
  // The list is empty when no dial was tried. The individual reasons stay in this log; the peer
  // gets only a general text.
  kLog.debug("dial-back to {} failed: {}", client, list.empty() ? "no time left" : list);
  co_return refuse(AutonatResponseStatus::DialError, "dial back failed");
}

asio::awaitable<void> Autonat::State::serve(std::shared_ptr<State> st, ConnectionPtr conn, std::unique_ptr<Stream> s) {
  const PeerId client = conn->peer_id();
  base::Result<base::Bytes> body;
  bool timed_out = false;
  {
    // Limits reading the request only. It ends with this block, so it cannot reset the stream
    // during the dial-backs, which have their own limit.
    detail::Deadline d(st->ex, st->config.timeout, [&s] { s->reset(); });
    body = co_await read_length_prefixed(*s, autonat::kMaxMessageSize);
    timed_out = d.fired();
  }
  if (!body) {
    kLog.debug("request from {} unreadable: {}", client, timed_out ? "timed out" : body.error().to_string());
    s->reset();
    // An unreadable request produces neither a reply nor an event.
    co_return;
  }
  auto answer = co_await st->answer(st, conn, std::move(*body));
  if (st->stopped) {
    s->reset();
    co_return;
  }
  {
    // The reply gets a fresh full timeout, however long the dial-backs took.
    detail::Deadline d(st->ex, st->config.timeout, [&s] { s->reset(); });
    autonat::Message reply{answer.response};
    auto bytes = reply.encode();
    auto sent = co_await write_length_prefixed(*s, bytes);
    if (sent) sent = co_await s->close_write();
    // A failed send is only logged; the event below still reports the outcome of the request.
    if (!sent) kLog.debug("answer to {} not sent: {}", client, sent.error().to_string());
  }
  if (st->stopped) co_return;
  AutonatEvent ev(AutonatInboundProbe{client, std::move(answer.result)});
  co_await st->sink(std::move(ev));
}

// Hands the stream over to serve() and passes the shared state rather than `this`, so the
// coroutine can outlast the Autonat object.
void Autonat::on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) {
  asio::co_spawn(state_->ex, State::serve(state_, conn, std::move(stream.stream)), asio::detached);
}

}  // namespace p2p
