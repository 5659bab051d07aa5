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
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace http {

struct Url {
  enum class HostKind { none, domain, ipv4, ipv6 };
  // A query parameter as text; `set_query` encodes it.
  struct QueryParam {
    std::string_view name;
    std::string_view value;
  };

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

  // The URL of a resource below this one: its path without the trailing
  // "/" characters, then "/" and `path` (valid in a path as it stands), and
  // no query or fragment. "https://agg.example/base/" and "agents/search"
  // make "https://agg.example/base/agents/search".
  Url below(std::string_view path) const;
  // Replaces the query by `params` in order, "name=value" joined by "&",
  // each name and value encoded by `encode_query_component`; the fragment
  // stays.
  void set_query(std::initializer_list<QueryParam> params);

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

// `text` percent-encoded with the URL Standard's component percent-encode
// set, as a query's name or value: every byte but ASCII letters, digits and
// "!'()*-._~" becomes %XX (upper-case hexadecimal), so a space is "%20", "+"
// "%2B", and no "&", "=", "#" or "%" of the text can end the value, add a
// parameter or read as an escape. Text beyond ASCII is encoded byte by byte
// as it stands (UTF-8, for text).
std::string encode_query_component(std::string_view text);

// `text` for a log line: a URL as `Url::for_log` writes it; text that does
// not parse loses what stands before an "@" of its authority and from its
// first "?" or "#" on.
std::string loggable_url(std::string_view text);

// The port a scheme uses when a URL names none.
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace http
