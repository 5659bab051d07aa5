#include "core/log_shares.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "base/hex.hpp"

namespace node {

static_assert(crypto_shorthash_KEYBYTES == 16);

LogShares::LogShares(LogShareLimits limits)
    : limits_(limits),
      senders_(kSenderBuckets),
      peers_(kPeerBuckets),
      told_senders_(kSenderBuckets),
      told_peers_(kPeerBuckets) {
  randombytes_buf(key_.data(), key_.size());
}

size_t LogShares::bucket(base::ByteView id, size_t buckets) const {
  uint64_t h = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&h), id.data(), id.size(), key_.data());
  return static_cast<size_t>(h % buckets);
}

LogShares::Verdict LogShares::take(const AgentId& sender, const p2p::PeerId& peer, uint64_t bytes) {
  const size_t s = bucket(base::ByteView(sender.data(), sender.size()), kSenderBuckets);
  const size_t p = bucket(peer.to_bytes(), kPeerBuckets);
  auto over = [bytes](uint64_t used, uint64_t limit) { return used > limit || bytes > limit - used; };
  auto refuse = [](Over o, auto&& told) {
    const bool first = !told;
    told = true;
    return Verdict{o, first};
  };
  if (over(senders_[s], limits_.sender_bytes)) return refuse(Over::sender, told_senders_[s]);
  if (over(peers_[p], limits_.peer_bytes)) return refuse(Over::peer, told_peers_[p]);
  if (over(used_, limits_.day_bytes)) return refuse(Over::day, told_day_);
  senders_[s] += bytes;
  peers_[p] += bytes;
  used_ += bytes;
  return {};
}

void LogShares::start_day(uint64_t used) {
  used_ = used;
  std::fill(senders_.begin(), senders_.end(), 0);
  std::fill(peers_.begin(), peers_.end(), 0);
  std::fill(told_senders_.begin(), told_senders_.end(), false);
  std::fill(told_peers_.begin(), told_peers_.end(), false);
  told_day_ = false;
}

std::string LogShares::describe(Over over, const AgentId& sender, const p2p::PeerId& peer) const {
  switch (over) {
    case Over::sender:
      return fmt::format(
          "sender {}'s share of the day's envelope log ({} bytes, --log-sender-share) is used up; its envelopes are "
          "refused until the next epoch",
          base::to_hex(base::ByteView(sender.data(), sender.size())), limits_.sender_bytes);
    case Over::peer:
      return fmt::format(
          "peer {}'s share of the day's envelope log ({} bytes, --log-peer-share) is used up; what it brings is "
          "refused until the next epoch",
          peer.to_string(), limits_.peer_bytes);
    case Over::day:
      return fmt::format(
          "the day's envelope log holds {} bytes, its bound (--log-day-max); envelopes from the mesh are refused until "
          "the next epoch",
          used_);
    case Over::none:
      break;
  }
  return {};
}

}  // namespace node
