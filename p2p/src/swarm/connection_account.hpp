// ConnectionAccount: the swarm's count of inbound connections, of those still
// upgrading, and of its sockets, against its ConnectionLimits.
//
// Each admitted connection (or outbound socket) holds a `Ticket`; dropping
// the ticket gives its place back, so a connection that ends by any path is
// counted out exactly once.
//
//   auto t = account.admit_inbound(remote_ip);
//   if (!t) { ...close the socket, note t.error()...; }
//   ... upgrade ...; t->upgraded();   // still counted as inbound until dropped
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>

#include "p2p/connection_limits.hpp"

namespace p2p::detail {

class ConnectionAccount {
  struct Counts {
    ConnectionLimits limits;
    size_t inbound = 0;
    size_t upgrading = 0;
    size_t sockets = 0;
    std::map<boost::asio::ip::address, size_t> per_ip;
  };

 public:
  enum class Refusal { inbound, inbound_per_ip, upgrading, sockets };

  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept
        : counts_(std::move(o.counts_)), ip_(std::move(o.ip_)), upgrading_(std::exchange(o.upgrading_, false)) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        release();
        counts_ = std::move(o.counts_);
        ip_ = std::move(o.ip_);
        upgrading_ = std::exchange(o.upgrading_, false);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    // The upgrade is over: the connection no longer holds an upgrading slot.
    void upgraded() {
      if (counts_ && std::exchange(upgrading_, false)) --counts_->upgrading;
    }

   private:
    friend class ConnectionAccount;
    Ticket(std::shared_ptr<Counts> c, std::optional<boost::asio::ip::address> ip)
        : counts_(std::move(c)), ip_(std::move(ip)), upgrading_(ip_.has_value()) {}
    void release();

    std::shared_ptr<Counts> counts_;
    std::optional<boost::asio::ip::address> ip_;  // set for inbound connections
    bool upgrading_ = false;
  };

  explicit ConnectionAccount(const ConnectionLimits& limits) : counts_(std::make_shared<Counts>()) {
    counts_->limits = limits;
  }

  // An inbound connection from `ip`, just accepted: one socket, one inbound
  // connection, one upgrading slot.
  std::expected<Ticket, Refusal> admit_inbound(const boost::asio::ip::address& ip);
  // A socket of ours (a dial).
  std::expected<Ticket, Refusal> take_socket();

  size_t inbound() const { return counts_->inbound; }
  size_t upgrading() const { return counts_->upgrading; }
  size_t sockets() const { return counts_->sockets; }

 private:
  std::shared_ptr<Counts> counts_;
};

}  // namespace p2p::detail
