// Url: the one URL type of the node's outbound requests, in the normalised
// form that browsers give a URL: scheme and domain lower case, every IPv4
// host form (hexadecimal, octal, shortened, one number) in dotted decimal,
// IPv6 hosts compressed in brackets, the scheme's default port dropped, an
// empty http(s) path written as "/".
//
//   auto url = http::Url::parse("HTTPS://Agg.Example:443");   // https://agg.example/
//   auto next = url->join("/agents?x=1");                     // a redirect target
//
// Boost.URL checks the RFC 3986 structure; what browsers do differently
// (tabs and newlines dropped, backslashes as slashes, any number of slashes
// after a special scheme, the numeric IPv4 forms, bytes that RFC 3986 does
// not allow percent-encoded) is done here, around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace http {

struct Url {
  enum class HostKind { none, domain, ipv4, ipv6 };

  std::string scheme;
  std::string userinfo;  // what stood before "@", percent-encoded, or empty
  HostKind host_kind = HostKind::none;
  std::string host;               // an IPv6 host keeps its brackets
  std::optional<uint16_t> port;   // absent: the scheme's default
  std::string rest;               // path, query and fragment, percent-encoded

  // The URL in its normalised form. Errors: "relative URL without a base",
  // "empty host", "invalid port number", "invalid IPv4 address",
  // "invalid IPv6 address", "invalid domain character",
  // "invalid international domain name", "invalid URL" (over the strict
  // parser's error, whose kind is its Boost.URL code).
  static base::Result<Url> parse(std::string_view text);

  // The URL a reference (a redirect's Location, absolute or relative) names
  // when read against this one.
  base::Result<Url> join(std::string_view reference) const;

  std::string serialize() const;
  // The URL for a log line or an error text: without its userinfo, query
  // and fragment, where credentials and tokens travel.
  std::string for_log() const;
  // The explicit port, else the scheme's default, else 443.
  uint16_t port_or_default() const;
  // The host as a name lookup or a socket takes it (IPv6 without brackets).
  std::string bare_host() const;
  // Path and query, as a request line carries them ("/" when empty).
  std::string target() const;
  // The Host header: the host, and the port when it is not the default.
  std::string authority() const;
};

// `text` for a log line: a URL as `Url::for_log` writes it; text that does
// not parse loses what stands before an "@" of its authority and from its
// first "?" or "#" on.
std::string loggable_url(std::string_view text);

// The port a scheme uses when a URL names none.
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace http
