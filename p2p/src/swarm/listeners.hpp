// Listeners: the swarm's TCP acceptors, QUIC sockets and the listeners of
// registered transports, the addresses they announce, and the external
// addresses added by hand. Each listener runs one accept task; what it
// accepts is admitted against the connection limits, upgraded (TCP: Noise
// and Yamux) and entered in the ConnectionTable. Runs on the swarm's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "connection_account.hpp"
#include "p2p/quic.hpp"
#include "p2p/swarm.hpp"
#include "p2p/upgrade.hpp"
#include "tcp.hpp"

namespace p2p::detail {

// A TCP acceptor, a QUIC socket, or a listener of a registered transport.
struct Listener {
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  std::shared_ptr<QuicListener> quic;
  std::shared_ptr<TransportListener> other;
  std::vector<Multiaddr> addrs;

  void close() {
    boost::system::error_code ec;
    if (acceptor) acceptor->close(ec);
    if (quic) quic->close();
    if (other) other->close();
  }
};

class Listeners {
 public:
  explicit Listeners(Swarm::Impl& swarm) : swarm_(swarm) {}
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Swarm::listen_on: binds, announces the addresses, starts accepting.
  base::Result<ListenerId> listen_on(const Multiaddr& addr);
  // Closes one; its addresses expire once its accept task has ended.
  bool remove(ListenerId id);
  // Every address we listen on, plus the external ones.
  std::vector<Multiaddr> addresses() const;
  void add_external(Multiaddr addr);
  // Closes every listener (the swarm is shutting down).
  void close_all();

 private:
  asio::awaitable<void> accept_loop(std::shared_ptr<Swarm::Impl> self, ListenerId id,
                                    std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  asio::awaitable<void> quic_accept_loop(std::shared_ptr<Swarm::Impl> self, ListenerId id,
                                         std::shared_ptr<QuicListener> listener);
  asio::awaitable<void> transport_accept_loop(std::shared_ptr<Swarm::Impl> self, ListenerId id,
                                              std::shared_ptr<TransportListener> listener);
  asio::awaitable<void> upgrade_inbound_task(std::shared_ptr<Swarm::Impl> self, tcp::Socket socket,
                                             ConnectionAccount::Ticket ticket,
                                             std::shared_ptr<UpgradeProgress> progress);
  // A listener is bound: its addresses are announced.
  void add(ListenerId id, Listener l);
  void closed(ListenerId id, std::optional<base::Error> reason);
  // The handlers hear of it in a turn of their own.
  void addresses_changed();

  Swarm::Impl& swarm_;
  std::map<ListenerId, Listener> listeners_;
  std::vector<Multiaddr> external_;
};

}  // namespace p2p::detail
