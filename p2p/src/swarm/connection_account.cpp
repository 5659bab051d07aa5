/*
 * Derives a socket budget from the process's open file limit and counts connections against
 * configured limits. Admission checks the limits, takes an upgrading slot where one is needed and
 * hands out a ticket sharing the counts; releasing the ticket undoes what admission added. When
 * the upgrading slots are full, a running upgrade is cut off for the newcomer.
 */
#include "connection_account.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace p2p {

size_t socket_budget(size_t fd_limit) {
  // Holds back a quarter of the limit, but at least 64: 1024 leaves 768, 100 leaves 36, and 64 or
  // less leaves 0.
  size_t reserve = std::max<size_t>(64, fd_limit / 4);
  return fd_limit > reserve ? fd_limit - reserve : 0;
}

size_t open_file_limit() {
  rlimit l{};
  // A limit that cannot be read is reported like an unlimited one.
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(l.rlim_cur);
}

base::Result<size_t> raise_open_file_limit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0)
    return base::fail(fmt::format("cannot read the open file limit: {}", std::strerror(errno)));
  if (l.rlim_cur != l.rlim_max) {
    rlimit raised = l;
    // Raising the soft limit as far as the hard one needs no privilege.
    raised.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
      return base::fail(fmt::format("cannot raise the open file limit from {} to {}: {}", l.rlim_cur, l.rlim_max,
                                    std::strerror(errno)));
  }
  return open_file_limit();
}

namespace detail {

void ConnectionAccount::Ticket::release() {
  if (!counts_) return;
  // Must precede the reset, as it reaches the slot through counts_.
  upgraded();
  --counts_->sockets;
  if (ip_) {
    --counts_->inbound;
    // Dropping an address at zero keeps the map to those with counted connections.
    if (auto it = counts_->per_ip.find(*ip_); it != counts_->per_ip.end() && --it->second == 0)
      counts_->per_ip.erase(it);
  }
  counts_.reset();
}

std::optional<ConnectionAccount::Eviction> ConnectionAccount::evict_one() {
  auto& up = counts_->upgrading;
  // In the order of admission: the first found of the least step is the oldest.
  auto victim = up.end();
  for (auto it = up.begin(); it != up.end(); ++it) {
    if (!it->second.progress || !it->second.progress->running()) continue;
    if (victim == up.end() || it->second.progress->step() < victim->second.progress->step()) victim = it;
    // Ends the scan early: opened is treated as the least step, so no later entry could win.
    if (victim->second.progress->step() == UpgradeStep::opened) break;
  }
  if (victim == up.end()) return std::nullopt;
  Eviction e{victim->second.ip, victim->second.progress->step()};
  // Its ticket finds its slot gone; its socket goes as its upgrade fails.
  auto progress = std::move(victim->second.progress);
  // progress was moved out first, so it outlives the entry, and the slot is already free when
  // cut_off runs.
  up.erase(victim);
  progress->cut_off();
  return e;
}

std::expected<ConnectionAccount::Admission, ConnectionAccount::Refusal> ConnectionAccount::admit_inbound(
    const boost::asio::ip::address& ip, std::shared_ptr<UpgradeProgress> upgrade) {
  auto& c = *counts_;
  // An IPv4 peer on a dual-stack socket is the same peer as over IPv4.
  auto key = ip.is_v6() && ip.to_v6().is_v4_mapped() ? boost::asio::ip::address(ip.to_v6().to_v4()) : ip;
  // These refusals come before any eviction, so a newcomer they turn away costs nobody an upgrade.
  if (c.sockets >= c.limits.max_sockets) return std::unexpected(Refusal::sockets);
  if (c.inbound >= c.limits.max_inbound) return std::unexpected(Refusal::inbound);
  auto it = c.per_ip.find(key);
  if (it != c.per_ip.end() && it->second >= c.limits.max_inbound_per_ip) return std::unexpected(Refusal::inbound_per_ip);
  std::optional<Eviction> evicted;
  std::optional<uint64_t> slot;
  if (upgrade) {
    if (c.upgrading.size() >= c.limits.max_upgrading) {
      // Frees only the upgrading slot; the evicted connection stays in the other counts until its
      // ticket is released.
      evicted = evict_one();
      if (!evicted) return std::unexpected(Refusal::upgrading);
    }
    slot = c.next_upgrade++;
    c.upgrading.emplace(*slot, Upgrading{key, std::move(upgrade)});
  }
  ++c.sockets;
  ++c.inbound;
  ++c.per_ip[key];
  return Admission{Ticket(counts_, key, slot), std::move(evicted)};
}

std::expected<ConnectionAccount::Ticket, ConnectionAccount::Refusal> ConnectionAccount::take_socket() {
  auto& c = *counts_;
  if (c.sockets >= c.limits.max_sockets) return std::unexpected(Refusal::sockets);
  ++c.sockets;
  return Ticket(counts_, std::nullopt, std::nullopt);
}

}  // namespace detail
}  // namespace p2p
