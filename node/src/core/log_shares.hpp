// LogShares: how much of the day's envelope log each source may fill.
//
// Every envelope the node takes is appended to the day's file, so a peer at
// its rate window's pace (megabytes a second of large envelopes) would fill
// the disk in hours. The day's log is bounded in bytes, and so is each
// source's part of it: each sender's, each forwarding peer's (the peer that
// brought a gossip message, the peer that made a bilateral request) and each
// address's (the IP the peer connected from, an IPv6 address by its /64).
// Identities are cheap (a BEACON carries its own key, a peer id is a fresh
// key), so a sender share alone would let minted agents fill the day; the
// peer share stops one peer's senders together, the address share one
// host's peers.
//
// These bounds bound the disk, never the mesh: a record they leave out is
// still delivered, counted and relayed (the logger decides after the gate),
// so what they decide is only which records the file keeps.
//
// A share binds only where others need the room. A source alone may fill
// its whole share; as other sources fill the day, its share shrinks in
// proportion to what they left:
//
//     room(source) = share * (day - filled by others) / day
//
// so one busy forwarding peer that brings a whole honest mesh's day keeps
// its share, while n sources that fill their shares together take
// n*s / (1 + (n-1)*s) of the day (s = share / day): filling it takes many
// addresses, and whatever they filled, a newcomer still finds room.
//
// Counts are kept in fixed tables of buckets chosen by a keyed hash (a key
// drawn at start), so memory does not grow with the senders a flood mints,
// and nobody outside can aim a flood at an honest sender's bucket.
//
//   LogShares shares(limits);
//   if (shares.take(sender, peer, address, record_bytes) != LogShares::Over::none) leave_out();
//   shares.start_day(0);                                 // at the boundary
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/peer_state.hpp"
#include "p2p/peer_id.hpp"

namespace node {

struct LogShareLimits {
  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  uint64_t day_bytes = kNone;     // the whole day's file
  uint64_t sender_bytes = kNone;  // one sender's envelopes, on an empty day
  uint64_t peer_bytes = kNone;    // what one forwarding peer brought, on an empty day
  uint64_t address_bytes = kNone; // what the peers of one address brought, on an empty day
  // Free bytes of the log's file system the log never writes into (0: the
  // free space is not checked). The logger's, not the shares'.
  uint64_t disk_floor_bytes = 0;
};

class LogShares {
 public:
  enum class Over : uint8_t { none, day, sender, peer, address };

  static constexpr size_t kSenderBuckets = 1 << 16;
  static constexpr size_t kPeerBuckets = 1 << 14;
  static constexpr size_t kAddressBuckets = 1 << 12;

  using Key = std::array<uint8_t, 16>;
  // The buckets' key is drawn at random; tests hand one in to place their
  // sources in known buckets.
  explicit LogShares(LogShareLimits limits = {}, std::optional<Key> key = std::nullopt);

  // Counts `bytes` of a record from `sender` through `peer` (connected from
  // `address`, when the node knows it: not through a relay) when the day and
  // the sender's, the peer's and the address's rooms all hold it; else
  // counts nothing and says which bound it is over.
  Over take(const AgentId& sender, const p2p::PeerId& peer, const std::optional<boost::asio::ip::address>& address,
            uint64_t bytes);
  // What the node sent: logged whatever the shares, counted in the day.
  void add_own(uint64_t bytes) { used_ += bytes; }
  // A new day, or a restart that found `used` bytes in the day's file.
  void start_day(uint64_t used);

  // The bytes one source may hold: its share, shrunk in proportion to what
  // the others (`others` bytes) filled of the day. kNone for no share.
  static uint64_t room(uint64_t share, uint64_t others, uint64_t day);

  uint64_t used() const { return used_; }
  const LogShareLimits& limits() const { return limits_; }
  // The option that sets a bound, for the log's lines.
  static std::string_view option_of(Over over);

 private:
  size_t bucket(base::ByteView id, size_t buckets) const;

  LogShareLimits limits_;
  Key key_{};
  uint64_t used_ = 0;
  std::vector<uint64_t> senders_;
  std::vector<uint64_t> peers_;
  std::vector<uint64_t> addresses_;
};

}  // namespace node
