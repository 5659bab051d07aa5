#include "core/log_shares.hpp"

#include <sodium.h>

#include <algorithm>

namespace node {

static_assert(crypto_shorthash_KEYBYTES == 16);

LogShares::LogShares(LogShareLimits limits, std::optional<Key> key)
    : limits_(limits), senders_(kSenderBuckets), peers_(kPeerBuckets), addresses_(kAddressBuckets) {
  if (key) {
    key_ = *key;
  } else {
    randombytes_buf(key_.data(), key_.size());
  }
}

size_t LogShares::bucket(base::ByteView id, size_t buckets) const {
  uint64_t h = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&h), id.data(), id.size(), key_.data());
  return static_cast<size_t>(h % buckets);
}

namespace {

// An IPv4 address whole, an IPv6 one by its /64: one host is given a /64.
std::array<uint8_t, 8> address_key(const boost::asio::ip::address& a, size_t& len) {
  std::array<uint8_t, 8> out{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
    len = b.size();
  } else {
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.begin() + 8, out.begin());
    len = 8;
  }
  return out;
}

}  // namespace

uint64_t LogShares::room(uint64_t share, uint64_t others, uint64_t day) {
  if (share == LogShareLimits::kNone) return LogShareLimits::kNone;
  if (day == LogShareLimits::kNone || day == 0) return share;
  const uint64_t left = others < day ? day - others : 0;
  __extension__ using Wide = unsigned __int128;  // share * left needs up to 128 bits
  return static_cast<uint64_t>(static_cast<Wide>(share) * left / day);
}

LogShares::Over LogShares::take(const AgentId& sender, const p2p::PeerId& peer,
                                const std::optional<boost::asio::ip::address>& address, uint64_t bytes) {
  const size_t s = bucket(base::ByteView(sender.data(), sender.size()), kSenderBuckets);
  const size_t p = bucket(peer.to_bytes(), kPeerBuckets);
  std::optional<size_t> a;
  if (address) {
    size_t len = 0;
    auto key = address_key(*address, len);
    a = bucket(base::ByteView(key.data(), len), kAddressBuckets);
  }
  auto over = [bytes](uint64_t used, uint64_t limit) { return used > limit || bytes > limit - used; };
  // A source's own bytes are part of the day's: what the others filled is
  // the rest (never negative: every byte a bucket counts the day counts).
  auto full = [&](uint64_t held, uint64_t share) {
    return over(held, room(share, used_ - std::min(held, used_), limits_.day_bytes));
  };
  // A full day first: past it every source's room is gone, and the line
  // should name the day.
  if (over(used_, limits_.day_bytes)) return Over::day;
  if (full(senders_[s], limits_.sender_bytes)) return Over::sender;
  if (full(peers_[p], limits_.peer_bytes)) return Over::peer;
  if (a && full(addresses_[*a], limits_.address_bytes)) return Over::address;
  senders_[s] += bytes;
  peers_[p] += bytes;
  if (a) addresses_[*a] += bytes;
  used_ += bytes;
  return Over::none;
}

void LogShares::start_day(uint64_t used) {
  used_ = used;
  std::fill(senders_.begin(), senders_.end(), 0);
  std::fill(peers_.begin(), peers_.end(), 0);
  std::fill(addresses_.begin(), addresses_.end(), 0);
}

std::string_view LogShares::option_of(Over over) {
  switch (over) {
    case Over::day:
      return "--log-day-max";
    case Over::sender:
      return "--log-sender-share";
    case Over::peer:
      return "--log-peer-share";
    case Over::address:
      return "--log-address-share";
    case Over::none:
      break;
  }
  return {};
}

}  // namespace node
