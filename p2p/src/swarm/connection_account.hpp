// ConnectionAccount: the swarm's count of inbound connections, of those still
// upgrading, and of its sockets, against its ConnectionLimits.
//
// Each admitted connection (or outbound socket) holds a `Ticket`; dropping
// the ticket gives its place back, so a connection that ends by any path is
// counted out exactly once.
//
//   auto progress = std::make_shared<UpgradeProgress>();
//   auto a = account.admit_inbound(remote_ip, progress);
//   if (!a) { ...close the socket, note a.error()...; }
//   if (a->evicted) { ...note it: an upgrade was cut off to make room... }
//   ... upgrade, watched by `progress` ...; a->ticket.upgraded();
//
// Upgrading slots are what a stranger can hold by connecting and saying
// nothing, so when they are all taken a newcomer is not refused: it takes the
// place of the upgrade that has come least far, the oldest of those, which
// is cut off. An honest peer gets through its upgrade in a few round trips;
// a crowd that stalls only cuts its own members short. Established
// connections hold no upgrading slot and are never cut off for one.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "p2p/connection_limits.hpp"
#include "p2p/upgrade.hpp"

namespace p2p::detail {

class ConnectionAccount {
  struct Upgrading {
    boost::asio::ip::address ip;
    std::shared_ptr<UpgradeProgress> progress;
  };
  struct Counts {
    ConnectionLimits limits;
    size_t inbound = 0;
    size_t sockets = 0;
    std::map<boost::asio::ip::address, size_t> per_ip;
    // Upgrades under way, by the order they were admitted in.
    std::map<uint64_t, Upgrading> upgrading;
    uint64_t next_upgrade = 0;
  };

 public:
  enum class Refusal { inbound, inbound_per_ip, upgrading, sockets };

  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept
        : counts_(std::move(o.counts_)), ip_(std::exchange(o.ip_, std::nullopt)),
          upgrade_(std::exchange(o.upgrade_, std::nullopt)) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        release();
        counts_ = std::move(o.counts_);
        ip_ = std::exchange(o.ip_, std::nullopt);
        upgrade_ = std::exchange(o.upgrade_, std::nullopt);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    // The upgrade is over: the connection no longer holds an upgrading slot
    // (nor does one whose upgrade was cut off to make room).
    void upgraded() {
      if (counts_ && upgrade_) counts_->upgrading.erase(*std::exchange(upgrade_, std::nullopt));
    }

   private:
    friend class ConnectionAccount;
    Ticket(std::shared_ptr<Counts> c, std::optional<boost::asio::ip::address> ip, std::optional<uint64_t> upgrade)
        : counts_(std::move(c)), ip_(std::move(ip)), upgrade_(upgrade) {}
    void release();

    std::shared_ptr<Counts> counts_;
    std::optional<boost::asio::ip::address> ip_;  // set for inbound connections
    std::optional<uint64_t> upgrade_;              // its upgrading slot, while it holds one
  };

  // An upgrade cut off to make room for a newcomer: where it came from, and
  // how far it had come.
  struct Eviction {
    boost::asio::ip::address ip;
    UpgradeStep step;
  };
  struct Admission {
    Ticket ticket;
    std::optional<Eviction> evicted;
  };

  explicit ConnectionAccount(const ConnectionLimits& limits) : counts_(std::make_shared<Counts>()) {
    counts_->limits = limits;
  }

  // An inbound connection from `ip`, just accepted: one socket, one inbound
  // connection and, for one still to be upgraded (`upgrade` watches its
  // upgrade), one upgrading slot; a connection that arrives upgraded (QUIC,
  // relayed) passes null and takes none. With every slot taken, the upgrade
  // that has come least far, and of those the oldest, is cut off for it.
  std::expected<Admission, Refusal> admit_inbound(const boost::asio::ip::address& ip,
                                                  std::shared_ptr<UpgradeProgress> upgrade);
  // A socket of ours (a dial).
  std::expected<Ticket, Refusal> take_socket();

  size_t inbound() const { return counts_->inbound; }
  size_t upgrading() const { return counts_->upgrading.size(); }
  size_t sockets() const { return counts_->sockets; }

 private:
  // Cuts off the upgrade to give up for a newcomer, if any can be.
  std::optional<Eviction> evict_one();

  std::shared_ptr<Counts> counts_;
};

}  // namespace p2p::detail
