// Agent search for DISCOVER, and the check of the aggregator URL it uses.
//
// The node keeps the configured aggregator URL only when it is https, or
// names a local host (any scheme): a URL that leads to a private address
// over plain http from a remote-chosen place must never be used. A DISCOVER
// from the mesh becomes one unsigned GET of
// "{base}/agents/search?capability={query}&limit=20"; the answer comes back
// to the local agent application as an inbox envelope.
//
//   auto base = node::validated_aggregator_url(config.aggregator_url);
//   co_spawn(ex, run_agent_search({agent_search_url(*base, q), q, me, asker, conv}, api), detached);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/state.hpp"
#include "base/error.hpp"
#include "protocol/envelope.hpp"

namespace node {

// True for 0.0.0.0/8, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16,
// 224/4; ::, ::1, fc00::/7, fe80::/10, ff00::/8. IPv4-mapped IPv6 addresses
// are judged as IPv6 (and so are public).
bool is_private_or_local_ip(const boost::asio::ip::address& ip);

// A URL in the normalised form the checks work on: scheme and host lower
// case, IPv4 hosts in dotted decimal (every numeric form), IPv6 hosts in
// brackets, the scheme's default port dropped, an empty http(s) path as "/".
struct Url {
  enum class HostKind { none, domain, ipv4, ipv6 };
  std::string scheme;
  std::string userinfo;  // what stood before "@", or empty
  HostKind host_kind = HostKind::none;
  std::string host;
  std::optional<uint16_t> port;  // absent: the scheme's default
  std::string rest;              // path, query and fragment

  std::string serialize() const;
  // The explicit port, else the scheme's default, else 443.
  uint16_t port_or_default() const;
  // The host as a name lookup or a socket takes it (IPv6 without brackets).
  std::string bare_host() const;
};

base::Result<Url> parse_url(std::string_view text);

using ResolveFn =
    std::function<base::Result<std::vector<boost::asio::ip::address>>(const std::string& host, uint16_t port)>;
// getaddrinfo, blocking.
base::Result<std::vector<boost::asio::ip::address>> resolve_blocking(const std::string& host, uint16_t port);

// The aggregator URL the node may use, in normalised form, or nothing; every
// refusal is logged as a warning. Local hosts (localhost, *.localhost,
// *.local, local address literals) pass without a lookup and over any
// scheme; any other host must be https and neither be nor resolve to a
// local address.
std::optional<std::string> validated_aggregator_url(const std::optional<std::string>& text,
                                                    const ResolveFn& resolve = resolve_blocking);

// The query as a URL query value, byte by byte over its UTF-8 form: ASCII
// letters, digits, "-" and "_" stay, every other byte becomes %XX. No byte of
// a remote peer's query can then end the value or add a parameter.
std::string encode_query(std::string_view query);

// "{base without trailing /}/agents/search?capability={encoded}&limit=20".
std::string agent_search_url(std::string_view base, std::string_view query);

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// One GET over http or https (certificates and host name verified), with no
// extra headers; the whole exchange, name lookup included, is bounded by
// `timeout`.
boost::asio::awaitable<base::Result<HttpAnswer>> http_get(std::string url, std::chrono::milliseconds timeout);

inline constexpr std::chrono::milliseconds kAgentSearchTimeout{5000};

struct AgentSearch {
  std::string url;    // from agent_search_url
  std::string query;  // the raw query, for the log
  protocol::AgentId self{};
  protocol::AgentId asker{};
  protocol::ConversationId conversation{};
};

// The inbox envelope that carries a search answer back to the local
// application: an unsigned ADVERTISE (zero signature, slot 0, nonce 0) from
// this node to the asker, whose payload is
// {"results":<the answer>,"type":"discover_response"}. Nothing when the body
// is not one JSON value.
std::optional<protocol::Envelope> discover_response(std::string_view body, const AgentSearch& search,
                                                    uint64_t now_micros);

// The search task: the GET, then the inbox record. Failures are logged at
// debug level and end the task; nothing is retried.
boost::asio::awaitable<void> run_agent_search(AgentSearch search, api::ApiState state,
                                              std::chrono::milliseconds timeout = kAgentSearchTimeout);

}  // namespace node
