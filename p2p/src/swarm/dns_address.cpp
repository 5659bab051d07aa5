/*
 * Turns a DNS-named address into concrete ones by one of two paths, chosen by the first component.
 * An IP-style name takes a single lookup, and each result replaces the name in front of the
 * unchanged rest. A /dnsaddr name starts a recursive walk over TXT records, whose lookup counter
 * and result list are shared by every nested name, so the limits hold for the whole resolution and
 * not per name.
 */
#include "dns_address.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/log.hpp"
#include "p2p/error.hpp"

namespace p2p::dns_address {

namespace {

inline const base::Logger kLog{"libp2p::dns"};

bool is_ip_name(Protocol p) { return p == Protocol::dns || p == Protocol::dns4 || p == Protocol::dns6; }

// What follows an IP: "/tcp/P" or "/udp/P/quic-v1", then an optional "/p2p/ID".
bool transport_suffix(const std::vector<Component>& cs, size_t from) {
  size_t end = cs.size();
  // A trailing peer id is not counted: "/dns4/H/tcp/P/p2p/ID" has 3 components, end drops to 2,
  // and one is left after the name. With nothing but a peer id after the name, zero are left and
  // the address is refused.
  if (end > from && cs[end - 1].protocol() == Protocol::p2p) --end;
  if (end - from == 1) return cs[from].protocol() == Protocol::tcp && cs[from].port();
  if (end - from == 2)
    return cs[from].protocol() == Protocol::udp && cs[from].port() && cs[from + 1].protocol() == Protocol::quic_v1;
  return false;
}

Multiaddr with_ip(const asio::ip::address& a, const std::vector<Component>& rest) {
  Multiaddr m;
  m.push(Component::ip(a));
  for (const auto& c : rest) m.push(c);
  return m;
}

bool ends_with(const std::vector<Component>& cs, const std::vector<Component>& suffix) {
  // The size test comes first because it keeps cs.end() - suffix.size() inside the vector. An
  // empty suffix matches every entry.
  return cs.size() >= suffix.size() && std::equal(suffix.begin(), suffix.end(), cs.end() - suffix.size());
}

asio::awaitable<base::Result<std::vector<Multiaddr>>> resolve_ip(std::shared_ptr<dns::Resolver> resolver,
                                                                 std::vector<Component> cs) {
  auto family = cs[0].protocol() == Protocol::dns4   ? dns::IpFamily::v4
                : cs[0].protocol() == Protocol::dns6 ? dns::IpFamily::v6
                                                     : dns::IpFamily::any;
  auto host = cs[0].value_text();
  auto ips = co_await resolver->lookup_ip(host, family);
  if (!ips) co_return base::fail(base::Error(fmt::format("cannot resolve host {}", host), std::move(ips.error())));
  std::vector<Component> rest(cs.begin() + 1, cs.end());
  std::vector<Multiaddr> out;
  for (const auto& ip : *ips) {
    auto m = with_ip(ip, rest);
    // Repeated IPs collapse to one address, and the order the resolver gave is kept.
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  }
  co_return out;
}

struct DnsaddrWalk {
  std::shared_ptr<dns::Resolver> resolver;
  int lookups = 0;
  std::vector<Multiaddr> found;

  // The entries under `host` that end in `suffix`, nested names followed.
  asio::awaitable<base::Status> walk(std::string host, std::vector<Component> suffix, int depth) {
    // Counted before the lookup, so with a limit of 16 the 17th call fails without querying.
    if (++lookups > kMaxDnsaddrLookups)
      co_return base::fail(base::Error(fmt::format("more than {} /dnsaddr lookups", kMaxDnsaddrLookups)).with_kind(Errc::limit));
    auto txt = co_await resolver->lookup_txt("_dnsaddr." + host);
    if (!txt) co_return base::fail(base::Error(fmt::format("cannot resolve /dnsaddr/{}", host), std::move(txt.error())));
    constexpr std::string_view kPrefix = "dnsaddr=";
    for (const auto& s : *txt) {
      if (!s.starts_with(kPrefix)) continue;
      auto m = Multiaddr::parse(std::string_view(s).substr(kPrefix.size()));
      // A malformed entry costs only itself; the rest of the record is still used.
      if (!m) {
        kLog.debug("/dnsaddr/{}: skipping {:?}: {}", host, s, m.error().to_string());
        continue;
      }
      auto cs = m->components();
      if (cs.empty() || !ends_with(cs, suffix)) continue;
      if (cs[0].protocol() == Protocol::dnsaddr) {
        // The first name has depth 0, so with a limit of 4 names at depths 0 to 3 are looked up.
        // This also ends a name that refers to itself.
        if (depth + 1 >= kMaxDnsaddrDepth) {
          kLog.debug("/dnsaddr/{}: {} nests deeper than {} names; skipped", host, *m, kMaxDnsaddrDepth);
          continue;
        }
        // The nested name ends in our suffix, so what its own suffix admits ends in ours too.
        std::vector<Component> inner(cs.begin() + 1, cs.end());
        auto r = co_await walk(cs[0].value_text(), std::move(inner), depth + 1);
        if (!r) {
          // Only the lookup limit ends the whole walk, discarding what was found so far. Any other
          // failure of a nested name is logged, and its siblings are still tried.
          if (r.error().root_kind() == Errc::limit) co_return r;
          kLog.debug("/dnsaddr/{}: {}", host, r.error().to_string());
        }
        continue;
      }
      // Checked before the cap, so a duplicate met when the list is full does not end the loop.
      if (std::find(found.begin(), found.end(), *m) != found.end()) continue;
      if (found.size() >= kMaxDnsaddrAddresses) {
        kLog.debug("/dnsaddr/{}: more than {} addresses; the rest are left out", host, kMaxDnsaddrAddresses);
        // A full list counts as success: the addresses already found are returned.
        co_return base::Status{};
      }
      found.push_back(std::move(*m));
    }
    co_return base::Status{};
  }
};

}  // namespace

bool is_named(const Multiaddr& addr) {
  auto cs = addr.components();
  // A name with empty text is refused here, before any query is built from it.
  if (cs.empty() || cs[0].value_text().empty()) return false;
  if (cs[0].protocol() == Protocol::dnsaddr) return true;
  return is_ip_name(cs[0].protocol()) && transport_suffix(cs, 1);
}

asio::awaitable<base::Result<std::vector<Multiaddr>>> resolve(std::shared_ptr<dns::Resolver> resolver,
                                                              Multiaddr addr) {
  auto cs = addr.components();
  if (!is_named(addr)) co_return base::fail(base::Error(fmt::format("{} is not named by DNS", addr)).with_kind(Errc::unsupported));
  if (is_ip_name(cs[0].protocol())) co_return co_await resolve_ip(std::move(resolver), std::move(cs));
  DnsaddrWalk w{std::move(resolver), 0, {}};
  auto host = cs[0].value_text();
  std::vector<Component> suffix(cs.begin() + 1, cs.end());
  auto r = co_await w.walk(host, suffix, 0);
  // A failed lookup of the outermost name arrives here too, since only nested failures are
  // swallowed.
  if (!r) co_return std::unexpected(std::move(r.error()));
  // The walk can succeed with nothing found, when every entry was filtered out, malformed, nested
  // too deep or failed to resolve.
  if (w.found.empty()) {
    auto tail = Multiaddr();
    for (const auto& c : suffix) tail.push(c);
    co_return base::fail(base::Error(suffix.empty() ? fmt::format("/dnsaddr/{} holds no address", host)
                                                    : fmt::format("/dnsaddr/{} holds no address ending in {}", host, tail))
                             .with_kind(Errc::not_found));
  }
  co_return std::move(w.found);
}

}  // namespace p2p::dns_address
