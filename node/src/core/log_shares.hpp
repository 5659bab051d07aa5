// LogShares: how much of the day's envelope log each source may fill.
//
// Every envelope the node takes is appended to the day's file, so a peer at
// its rate window's pace (megabytes a second) would fill the disk in hours,
// and with it every other file the node writes. The day's log is bounded in
// bytes, and so is each sender's part of it and each forwarding peer's (the
// peer that brought a gossip message, the peer that made a bilateral
// request), and each address's (the IP the peer connected from, an IPv6
// address by its /64): identities are cheap (a BEACON carries its own key, a
// peer id is a fresh key), so a sender share alone would let a flood of
// minted agents fill the day and refuse the honest newcomer; the peer share
// stops one peer's senders together, the address share one host's peers,
// and the day's bound is far above what one address may fill. What the node
// sends itself is always logged and counts in the day's total.
//
// Counts are kept in fixed tables of buckets chosen by a keyed hash (a key
// drawn at start), so memory does not grow with the senders a flood mints,
// and nobody outside can aim a flood at an honest sender's bucket.
//
//   LogShares shares(limits);
//   auto v = shares.take(sender, peer, address, record_bytes);   // at the gate
//   if (v.over != LogShares::Over::none) refuse(shares.describe(v, sender, peer));
//   shares.start_day(0);                                 // at the boundary
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/peer_state.hpp"
#include "p2p/peer_id.hpp"

namespace node {

struct LogShareLimits {
  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  uint64_t day_bytes = kNone;     // the whole day's file
  uint64_t sender_bytes = kNone;  // one sender's envelopes
  uint64_t peer_bytes = kNone;    // what one forwarding peer brought
  uint64_t address_bytes = kNone; // what the peers of one address brought
};

class LogShares {
 public:
  enum class Over : uint8_t { none, day, sender, peer, address };
  struct Verdict {
    Over over = Over::none;
    // The first refusal of this share today: the one a log line is worth
    // (later ones would let a flood write the node's log instead).
    bool first = false;
  };

  static constexpr size_t kSenderBuckets = 1 << 16;
  static constexpr size_t kPeerBuckets = 1 << 14;
  static constexpr size_t kAddressBuckets = 1 << 12;

  explicit LogShares(LogShareLimits limits = {});

  // Counts `bytes` of a record from `sender` through `peer` (connected from
  // `address`, when the node knows it: not through a relay) when the day,
  // the sender's, the peer's and the address's shares all have room; else
  // counts nothing.
  Verdict take(const AgentId& sender, const p2p::PeerId& peer,
               const std::optional<boost::asio::ip::address>& address, uint64_t bytes);
  // What the node sent: always logged, counted in the day's total.
  void add_own(uint64_t bytes) { used_ += bytes; }
  // A new day, or a restart that found `used` bytes in the day's file.
  void start_day(uint64_t used);

  uint64_t used() const { return used_; }
  const LogShareLimits& limits() const { return limits_; }
  // The refusal's reason, for the log.
  std::string describe(Over over, const AgentId& sender, const p2p::PeerId& peer,
                       const std::optional<boost::asio::ip::address>& address) const;

 private:
  size_t bucket(base::ByteView id, size_t buckets) const;

  LogShareLimits limits_;
  std::array<uint8_t, 16> key_{};
  uint64_t used_ = 0;
  std::vector<uint64_t> senders_;
  std::vector<uint64_t> peers_;
  std::vector<uint64_t> addresses_;
  std::vector<bool> told_senders_;
  std::vector<bool> told_peers_;
  std::vector<bool> told_addresses_;
  bool told_day_ = false;
};

}  // namespace node
