// DNS resolver: a stub resolver (RFC 1035) that asks recursive name servers
// for A, AAAA and TXT records over UDP, and again over TCP when an answer
// comes back truncated (RFC 7766).
//
// By default it asks Cloudflare's public resolvers (1.1.1.1, 1.0.0.1 and
// their IPv6 twins); `ResolverConfig::name_servers` points it elsewhere (the
// tests point it at a fake server on loopback). Each question goes to
// `concurrent_requests` servers at once and the first usable answer wins;
// with no answer within `timeout` the next servers are asked, `attempts`
// times in all. Answers are cached for their TTL, `cache_size` questions at
// most, the least recently used going first. At most `max_lookups` lookups
// wait for the network at once; one more is refused ("busy").
//
// Some names never leave the machine: IP literals, the names of the hosts
// file, "localhost" and the names under it (RFC 6761: always loopback), and
// names under ".invalid" (RFC 6761: never exist).
//
//   auto resolver = p2p::dns::Resolver::create(ex, {});
//   auto addrs = co_await resolver->lookup_ip("boot.example.org", p2p::dns::IpFamily::v4);
//
// Errors carry a kind: "invalid_name", "not_found" (no such name, or no
// record of the type asked), "timeout", "server_failure" (every server
// failed or answered with an error), "busy".
//
// Threading: call it from one executor that runs handlers one at a time (a
// single-threaded io_context, or a strand). A lookup keeps the resolver alive
// until it ends, so dropping the last outside reference is safe at any time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "p2p/error.hpp"

namespace p2p::dns {

namespace asio = boost::asio;

enum class IpFamily { v4, v6, any };

struct ResolverConfig {
  // Cloudflare's public resolvers: 1.1.1.1, 1.0.0.1, 2606:4700:4700::1111, 2606:4700:4700::1001, port 53.
  static std::vector<asio::ip::udp::endpoint> cloudflare();

  std::vector<asio::ip::udp::endpoint> name_servers = cloudflare();
  // How long one round of servers has to answer.
  std::chrono::milliseconds timeout{5000};
  // Rounds per question, each with the next servers of the list.
  unsigned attempts = 2;
  // Questions whose answers are kept until their TTL runs out.
  size_t cache_size = 32;
  // Servers asked at once for one question.
  size_t concurrent_requests = 2;
  // Lookups waiting for the network at once; more are refused.
  size_t max_lookups = 64;
  // Names with fixed addresses ("" for none); read once, at creation.
  std::string hosts_file = "/etc/hosts";
};

class Resolver {
 public:
  // A hosts file that cannot be read is logged and left out.
  static std::shared_ptr<Resolver> create(asio::any_io_executor ex, ResolverConfig config);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of `host`: its A records (v4), AAAA records (v6) or both
  // (any: IPv6 first). Never empty on success.
  asio::awaitable<base::Result<std::vector<asio::ip::address>>> lookup_ip(std::string host, IpFamily family);
  // The strings of `name`'s TXT records, each record's strings joined
  // (RFC 7208 3.3). Never empty on success.
  asio::awaitable<base::Result<std::vector<std::string>>> lookup_txt(std::string name);

  // Questions whose answers are cached now.
  size_t cached() const;
  const ResolverConfig& config() const;

  struct State;
  explicit Resolver(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace p2p::dns
