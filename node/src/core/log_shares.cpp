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
      addresses_(kAddressBuckets),
      told_senders_(kSenderBuckets),
      told_peers_(kPeerBuckets),
      told_addresses_(kAddressBuckets) {
  randombytes_buf(key_.data(), key_.size());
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

LogShares::Verdict LogShares::take(const AgentId& sender, const p2p::PeerId& peer,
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
  auto refuse = [](Over o, auto&& told) {
    const bool first = !told;
    told = true;
    return Verdict{o, first};
  };
  if (over(senders_[s], limits_.sender_bytes)) return refuse(Over::sender, told_senders_[s]);
  if (over(peers_[p], limits_.peer_bytes)) return refuse(Over::peer, told_peers_[p]);
  if (a && over(addresses_[*a], limits_.address_bytes)) return refuse(Over::address, told_addresses_[*a]);
  if (over(used_, limits_.day_bytes)) return refuse(Over::day, told_day_);
  senders_[s] += bytes;
  peers_[p] += bytes;
  if (a) addresses_[*a] += bytes;
  used_ += bytes;
  return {};
}

void LogShares::start_day(uint64_t used) {
  used_ = used;
  std::fill(senders_.begin(), senders_.end(), 0);
  std::fill(peers_.begin(), peers_.end(), 0);
  std::fill(addresses_.begin(), addresses_.end(), 0);
  std::fill(told_addresses_.begin(), told_addresses_.end(), false);
  std::fill(told_senders_.begin(), told_senders_.end(), false);
  std::fill(told_peers_.begin(), told_peers_.end(), false);
  told_day_ = false;
}

std::string LogShares::describe(Over over, const AgentId& sender, const p2p::PeerId& peer,
                                const std::optional<boost::asio::ip::address>& address) const {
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
    case Over::address:
      return fmt::format(
          "address {}'s share of the day's envelope log ({} bytes, --log-address-share) is used up; what its peers "
          "bring is refused until the next epoch",
          address ? address->to_string() : "?", limits_.address_bytes);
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
