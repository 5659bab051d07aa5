// Dialer: the swarm's dials in flight. A dial's addresses are tried a few at
// a time, staggered, and the first to complete the upgrade becomes the
// connection (ConnectionTable); later dials to the same peer, or to the same
// addresses, join it and share its outcome. Host names are resolved when
// their turn comes, and their addresses join the dial. See Swarm::dial for
// the rules a caller sees. Runs on the swarm's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection_account.hpp"
#include "connection_table.hpp"
#include "p2p/swarm.hpp"

namespace p2p::detail {

// One address being tried for a dial. `abort` closes whatever the attempt is
// waiting on (the connecting socket, then the stream being upgraded), so that
// a losing attempt gives up at once instead of running to its timeout.
struct DialAttempt {
  explicit DialAttempt(Multiaddr a) : addr(std::move(a)) {}
  Multiaddr addr;
  bool cancelled = false;
  std::function<void()> abort;
  // A QUIC dial from a socket of its own rather than the listening one.
  bool own_socket = false;
  // The socket's place in the swarm's count, handed on to the connection it
  // makes; none for a QUIC dial that leaves from a listener's socket.
  std::optional<ConnectionAccount::Ticket> socket;

  void cancel() {
    cancelled = true;
    if (auto f = std::exchange(abort, nullptr)) f();
  }
};

// A dial in flight: its addresses are tried a few at a time, staggered, and
// the first to complete the upgrade becomes the connection. Later dials to
// the same peer (or the same addresses) join it and share its outcome.
struct PendingDial {
  PendingDial(const asio::any_io_executor& ex, ConnectionId i, std::optional<PeerId> p, std::vector<Multiaddr> a)
      : id(i), peer(std::move(p)), requested(a), addrs(std::move(a)), started(Clock::now()), next_start(started),
        wake(ex) {}

  ConnectionId id;
  std::optional<PeerId> peer;
  std::vector<Multiaddr> requested;  // as the caller gave them
  // To try, in order; a host name is replaced by its addresses once resolved.
  std::vector<Multiaddr> addrs;
  size_t next = 0;  // the first address not yet tried
  size_t running = 0;
  bool done = false;
  std::optional<std::string> wrong_peer;  // the failure that met another peer, if one did
  // Whether a connection the peer dialled serves as well (true once anyone
  // dialled by peer id); see Swarm::dial.
  bool inbound_will_do = false;
  // Whether a relayed connection serves as well (false for a dial to direct
  // addresses only).
  bool relayed_will_do = true;
  Clock::time_point started;
  Clock::time_point next_start;
  std::vector<std::string> failures;  // "address: cause", in the order they failed
  std::vector<std::shared_ptr<DialAttempt>> attempts;  // running
  // Wakes the dial's task when an attempt ends or addresses are added.
  asio::steady_timer wake;
};

class Dialer {
 public:
  explicit Dialer(Swarm::Impl& swarm) : swarm_(swarm) {}
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Swarm::dial: starts a dial, joins one in flight, or answers at once.
  std::expected<ConnectionId, DialError> dial(DialOpts opts);
  // Swarm::dial_back: one connection outside the table, closed again.
  asio::awaitable<base::Status> dial_back(std::shared_ptr<Swarm::Impl> self, Multiaddr addr, PeerId peer);

  // Every dial in flight stops now rather than at its timeout.
  void cancel_all();

 private:
  asio::awaitable<void> dial_task(std::shared_ptr<Swarm::Impl> self, std::shared_ptr<PendingDial> d);
  asio::awaitable<void> attempt_task(std::shared_ptr<Swarm::Impl> self, std::shared_ptr<PendingDial> d,
                                     std::shared_ptr<DialAttempt> at);
  asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> dial_one(const Multiaddr& addr,
                                                                           std::optional<PeerId> peer,
                                                                           DialAttempt& at);
  // What a /dns, /dns4, /dns6 or /dnsaddr address resolves to, within the
  // dial timeout (see dns_address.hpp).
  asio::awaitable<base::Result<std::vector<Multiaddr>>> resolve_name(const Multiaddr& addr, DialAttempt& at);
  // The dial has its outcome: no longer joinable, its other attempts stop.
  void settle(PendingDial& d);
  void fail_dial(PendingDial& d);

  Swarm::Impl& swarm_;
  std::map<ConnectionId, std::shared_ptr<PendingDial>> pending_;
  std::unordered_map<PeerId, std::shared_ptr<PendingDial>> by_peer_;  // dials that know their peer
};

}  // namespace p2p::detail
