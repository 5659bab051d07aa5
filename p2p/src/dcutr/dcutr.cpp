#include "p2p/dcutr.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/ranges.h>

#include "base/log.hpp"
#include "dcutr/exchange.hpp"
#include "p2p/address_scope.hpp"
#include "p2p/error.hpp"
#include "p2p/own_addresses.hpp"
#include "core/deadline.hpp"
#include "swarm/protocols.hpp"

namespace p2p {

namespace {

inline const base::Logger kLog{"libp2p::dcutr"};
using Clock = std::chrono::steady_clock;

// Loopback and unspecified addresses name the host that reads them, not
// the peer: a peer's own are of no use to us, and ours none to it.
bool this_host(const Multiaddr& a) {
  auto comps = a.components();
  if (comps.empty()) return false;
  const auto& v = comps.front().value();
  auto this_host4 = [](uint8_t first) { return first == 127 || first == 0; };
  if (comps.front().protocol() == Protocol::ip4) return v.size() == 4 && this_host4(v[0]);
  if (comps.front().protocol() != Protocol::ip6 || v.size() != 16) return false;
  auto zero = [](uint8_t b) { return b == 0; };
  // ::ffff:127.0.0.1 is dialled as 127.0.0.1.
  if (std::all_of(v.begin(), v.begin() + 10, zero) && v[10] == 0xff && v[11] == 0xff) return this_host4(v[12]);
  return std::all_of(v.begin(), v.end() - 1, zero) && v[15] <= 1;
}

}  // namespace

struct Dcutr::State {
  DcutrConfig config;
  std::shared_ptr<Identify> identify;
  EventSink<DcutrEvent> sink;
  Swarm* swarm = nullptr;
  asio::any_io_executor ex;
  bool stopped = false;
  // Peers with an upgrade under way; the timer wakes its task when a
  // connection to the peer comes up or a dial to it fails.
  std::unordered_map<PeerId, std::shared_ptr<asio::steady_timer>> upgrading;
  std::function<std::vector<Multiaddr>()> confirmed;
  // Peers whose rounds we answer: the round under way, and whether it is
  // past its exchange (dialled, waiting for a connection).
  struct Following {
    uint64_t round = 0;
    bool waiting = false;
  };
  std::unordered_map<PeerId, Following> following;

  bool current(const PeerId& peer, uint64_t round) const {
    auto it = following.find(peer);
    return it != following.end() && it->second.round == round;
  }

  std::optional<ConnectionId> direct_connection(const PeerId& peer) const {
    if (!swarm) return std::nullopt;
    for (const auto& c : swarm->connections_to(peer))
      if (!c->is_closing() && !c->endpoint().is_relayed()) return c->id();
    return std::nullopt;
  }

  void wake(const PeerId& peer) {
    if (auto it = upgrading.find(peer); it != upgrading.end()) it->second->cancel();
  }

  void dial(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
    DialOpts opts;
    for (const auto& a : addrs) {
      // What the peer names is dialled only where it can be the peer: never
      // into this host (a local service would see our connection attempt).
      if (!dialable_transport(a) || this_host(a)) continue;
      opts.addresses.push_back(a.without_peer_id().with(Component::p2p(peer)));
    }
    if (opts.addresses.empty()) return;
    if (auto r = swarm->dial(std::move(opts)); !r) kLog.debug("dial to {} refused: {}", peer, r.error().message);
  }

  // Waits until `peer` is reached directly or `until` passes.
  static asio::awaitable<std::optional<ConnectionId>> await_direct(std::shared_ptr<State> st, const PeerId& peer,
                                                                   Clock::time_point until,
                                                                   std::function<bool()> still) {
    auto timer = st->upgrading[peer];
    while (!st->stopped && (!still || still())) {
      if (auto id = st->direct_connection(peer)) co_return id;
      if (Clock::now() >= until) break;
      timer->expires_at(until);
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return std::nullopt;
  }

  static asio::awaitable<void> report(std::shared_ptr<State> st, PeerId peer, base::Result<ConnectionId> result) {
    st->upgrading.erase(peer);
    if (st->stopped) co_return;
    DcutrEvent ev{std::move(peer), std::move(result)};
    co_await st->sink(std::move(ev));
  }

  static asio::awaitable<void> sleep(const asio::any_io_executor& ex, Clock::duration d) {
    asio::steady_timer t(ex);
    t.expires_after(d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // We accepted the relayed connection: we lead the rounds.
  static asio::awaitable<void> lead(std::shared_ptr<State> st, ConnectionPtr relay_conn) {
    const PeerId peer = relay_conn->peer_id();
    base::Error last("dcutr: no round ran");
    for (unsigned attempt = 1; attempt <= st->config.max_attempts && !st->stopped; ++attempt) {
      if (auto id = st->direct_connection(peer)) co_return co_await report(st, peer, *id);
      if (relay_conn->is_closing()) {
        last = base::Error("dcutr: the relayed connection closed").with_kind(Errc::closed);
        break;
      }
      const auto until = Clock::now() + st->config.round_timeout;
      // Taken before the wait: the swarm may be gone when the stream opens.
      auto ours = st->offered();
      auto ns = co_await relay_conn->open_stream(detail::one_protocol(kDcutrProtocol));
      if (!ns) {
        last = std::move(ns.error());
        if (last.root_kind() == Errc::unsupported_protocol) break;
        continue;
      }
      base::Result<dcutr::Initiated> round;
      bool timed_out = false;
      {
        auto& s = *ns->stream;
        detail::Deadline d(st->ex, st->config.round_timeout, [&s] { s.reset(); });
        round = co_await dcutr::initiate(s, std::move(ours));
        timed_out = d.fired();
      }
      if (!round) {
        last = timed_out ? base::Error("dcutr: the round timed out").with_kind(Errc::timeout) : std::move(round.error());
        kLog.debug("round {} with {} failed: {}", attempt, peer, last.to_string());
        if (last.kind() == Errc::bad_message || last.kind() == Errc::no_addresses) break;
        continue;
      }
      (void)co_await ns->stream->close_write();
      kLog.debug("round {} with {}: {} address(es) {}, round trip {} ms", attempt, peer, round->remote_addrs.size(),
                 fmt::join(round->remote_addrs, " "), std::chrono::duration_cast<std::chrono::milliseconds>(round->rtt).count());
      // Half the round trip: our dial and theirs (sent on our SYNC) meet.
      co_await sleep(st->ex, round->rtt / 2);
      if (st->stopped) co_return;
      st->dial(peer, round->remote_addrs);
      std::function<bool()> always;
      if (auto id = co_await await_direct(st, peer, until, std::move(always))) co_return co_await report(st, peer, *id);
      last = base::Error("dcutr: no direct connection came up").with_kind(Errc::timeout);
    }
    co_await report(st, peer, std::unexpected(std::move(last)));
  }

  // A round we answered ended; the upgrade ends with it unless a newer
  // round took over.
  static asio::awaitable<void> end_follow(std::shared_ptr<State> st, PeerId peer, uint64_t round,
                                          base::Result<ConnectionId> result) {
    if (st->current(peer, round)) {
      st->following.erase(peer);
      co_return co_await report(st, std::move(peer), std::move(result));
    }
    if (st->stopped) co_return;
    DcutrEvent ev{std::move(peer), std::move(result)};
    co_await st->sink(std::move(ev));
  }

  // The peer that accepted our relayed connection leads: we answer its
  // round. A round of the leader's that comes while we wait for ours to
  // connect means the leader gave ours up: the new one takes over.
  static asio::awaitable<void> follow(std::shared_ptr<State> st, ConnectionPtr relay_conn, std::unique_ptr<Stream> s,
                                      uint64_t round) {
    const PeerId peer = relay_conn->peer_id();
    const auto until = Clock::now() + st->config.round_timeout;
    base::Result<std::vector<Multiaddr>> theirs;
    bool timed_out = false;
    {
      detail::Deadline d(st->ex, st->config.round_timeout, [&s] { s->reset(); });
      theirs = co_await dcutr::respond(*s, st->offered());
      timed_out = d.fired();
    }
    if (!theirs) {
      auto err = timed_out ? base::Error("dcutr: the round timed out").with_kind(Errc::timeout) : std::move(theirs.error());
      co_return co_await end_follow(st, peer, round, std::unexpected(std::move(err)));
    }
    (void)co_await s->close_write();
    if (st->stopped) co_return;
    if (auto it = st->following.find(peer); it != st->following.end() && it->second.round == round)
      it->second.waiting = true;
    st->dial(peer, *theirs);
    // Named, not a temporary of the co_await: g++ 12 destroys such a
    // temporary's std::function twice.
    std::function<bool()> still = [st, peer, round] { return st->current(peer, round); };
    auto id = co_await await_direct(st, peer, until, std::move(still));
    if (id) co_return co_await end_follow(st, peer, round, *id);
    if (!st->current(peer, round))
      co_return co_await end_follow(st, peer, round, std::unexpected(base::Error("dcutr: the peer started its next round").with_kind(Errc::timeout)));
    co_await end_follow(st, peer, round, std::unexpected(base::Error("dcutr: no direct connection came up").with_kind(Errc::timeout)));
  }

  // What a CONNECT carries: the addresses peers observe us at (identify,
  // confirmed by AutoNAT first), before our own listen addresses. Behind a
  // NAT only the observed ones can be punched to; global listen addresses
  // come before private ones, which serve only a peer on our own network
  // (and which peers that punch only over the Internet discard anyway).
  std::vector<Multiaddr> offered() const {
    std::vector<Multiaddr> all;
    if (!swarm) return all;
    if (confirmed)
      for (auto& a : confirmed()) all.push_back(a.without_peer_id());
    auto listening = swarm->listen_addresses();
    auto candidates = own_address_candidates(*swarm, identify.get());
    auto listened = [&](const Multiaddr& a) {
      return std::any_of(listening.begin(), listening.end(), [&](const Multiaddr& l) { return l.without_peer_id() == a; });
    };
    for (const auto& a : candidates)
      if (!listened(a)) all.push_back(a);
    for (const auto& a : candidates)
      if (listened(a) && is_global(a)) all.push_back(a);
    for (const auto& a : candidates)
      if (listened(a) && !is_global(a)) all.push_back(a);
    std::vector<Multiaddr> out;
    for (auto& a : all) {
      if (out.size() >= 16) break;
      if (this_host(a) || !dialable_transport(a) || std::find(out.begin(), out.end(), a) != out.end()) continue;
      out.push_back(std::move(a));
    }
    return out;
  }
};

Dcutr::Dcutr(DcutrConfig config, std::shared_ptr<Identify> identify, EventSink<DcutrEvent> sink)
    : state_(std::make_shared<State>()) {
  state_->config = config;
  state_->identify = std::move(identify);
  state_->sink = std::move(sink);
}

Dcutr::~Dcutr() { shutdown(); }

void Dcutr::shutdown() {
  state_->stopped = true;
  for (auto& [peer, timer] : state_->upgrading) timer->cancel();
}

std::vector<std::string> Dcutr::protocols() const { return {std::string(kDcutrProtocol)}; }

std::vector<Multiaddr> Dcutr::offered_addresses() const { return state_->offered(); }

void Dcutr::set_confirmed_addresses(std::function<std::vector<Multiaddr>()> confirmed) {
  state_->confirmed = std::move(confirmed);
}

void Dcutr::on_registered(Swarm& swarm) {
  state_->swarm = &swarm;
  state_->ex = swarm.executor();
}

void Dcutr::on_connection_established(const ConnectionPtr& conn) {
  auto& st = *state_;
  if (st.stopped) return;
  if (!conn->endpoint().is_relayed()) {
    st.wake(conn->peer_id());
    return;
  }
  // Only the side that accepted the relayed connection leads.
  if (conn->endpoint().is_dialer() || st.upgrading.contains(conn->peer_id()) || st.direct_connection(conn->peer_id()))
    return;
  st.upgrading[conn->peer_id()] = std::make_shared<asio::steady_timer>(st.ex);
  asio::co_spawn(st.ex, State::lead(state_, conn), asio::detached);
}

void Dcutr::on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) {
  auto& st = *state_;
  // Rounds belong on relayed connections we made; one at a time per peer,
  // a new one taking over only from a round past its exchange (the leader
  // gave that one up and starts its next).
  if (st.stopped || !conn->endpoint().is_relayed() || !conn->endpoint().is_dialer()) {
    stream.stream->reset();
    return;
  }
  const auto& peer = conn->peer_id();
  uint64_t round = 0;
  if (st.upgrading.contains(peer)) {
    auto f = st.following.find(peer);
    if (f == st.following.end() || !f->second.waiting) {
      stream.stream->reset();
      return;
    }
    round = f->second.round + 1;
    f->second = {round, false};
    st.upgrading[peer]->cancel();
  } else {
    st.upgrading[peer] = std::make_shared<asio::steady_timer>(st.ex);
    st.following[peer] = {round, false};
  }
  asio::co_spawn(st.ex, State::follow(state_, conn, std::move(stream.stream), round), asio::detached);
}

void Dcutr::on_dial_failure(const std::optional<PeerId>& peer, const DialError&) {
  if (peer) state_->wake(*peer);
}

}  // namespace p2p
