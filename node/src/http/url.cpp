#include "http/url.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <fmt/format.h>

#include "base/hex.hpp"

namespace http {

namespace urls = boost::urls;

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), to_lower);
  return out;
}

bool special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Leading and trailing spaces and controls go, and tabs and newlines
// anywhere, as browsers do.
std::string strip(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  return text;
}

// The scheme's length, when the text begins with one and a ":".
std::optional<size_t> scheme_length(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return colon;
}

bool unreserved_or_sub_delim(char c) {
  return is_alpha(c) || is_digit(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

void append_escaped(std::string& out, char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  auto b = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 0xf]);
}

// Percent-encodes every byte that RFC 3986 does not allow where it stands
// (a "%" that begins no escape included), so that what a browser would
// accept reaches the strict parser in a form it accepts too.
std::string encode_tail(std::string_view s, bool special_scheme) {
  enum class Part { path, query, fragment } part = Part::path;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (special_scheme && c == '\\' && part == Part::path) c = '/';
    if (c == '?' && part == Part::path) {
      part = Part::query;
      out.push_back(c);
      continue;
    }
    if (c == '#' && part != Part::fragment) {
      part = Part::fragment;
      out.push_back(c);
      continue;
    }
    bool escape_start = c == '%' && i + 2 < s.size() && base::hex_digit_value(s[i + 1]) >= 0 && base::hex_digit_value(s[i + 2]) >= 0;
    bool allowed = unreserved_or_sub_delim(c) || c == ':' || c == '@' || c == '/' ||
                   (part != Part::path && c == '?') || escape_start;
    if (allowed) {
      out.push_back(c);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string encode_userinfo(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool escape_start = c == '%' && i + 2 < s.size() && base::hex_digit_value(s[i + 1]) >= 0 && base::hex_digit_value(s[i + 2]) >= 0;
    if (unreserved_or_sub_delim(c) || c == ':' || escape_start) {
      out.push_back(c);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

// ---------------------------------------------------------------- hosts
//
// A special URL's host is a domain or an address. The numeric IPv4 forms
// ("0x7f.1", "2130706433", "0177.0.0.1") name the addresses they do in
// every browser and in inet_aton, so a check of the host that reads them
// differently could be led past.

// One part of a numeric IPv4 host: decimal, 0x hexadecimal or 0 octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : part) {
    int d = base::hex_digit_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    if (v > (uint64_t{1} << 40)) return std::nullopt;  // far beyond any IPv4 value
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Whether the host's last label is a number, which makes it an IPv4 host.
bool ends_in_number(std::string_view host) {
  std::string_view last = split_dots(host).back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

base::Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 4) return base::fail("invalid IPv4 address");
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return base::fail("invalid IPv4 address");
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return base::fail("invalid IPv4 address");
  }
  if (nums.back() >= (uint64_t{1} << (8 * (5 - nums.size())))) return base::fail("invalid IPv4 address");
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

bool forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && base::hex_digit_value(s[i + 1]) >= 0 && base::hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(base::hex_digit_value(s[i + 1]) * 16 + base::hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The host of a special URL, from its text in the authority. This reading
// is the one the checks and the connection use; the strict parser must
// agree with it on where the host ends (see Url::parse).
base::Status read_special_host(std::string_view text, Url& out) {
  if (text.starts_with("[")) {
    if (!text.ends_with("]")) return base::fail("invalid IPv6 address");
    std::string inner(text.substr(1, text.size() - 2));
    boost::system::error_code ec;
    auto v6 = boost::asio::ip::make_address_v6(inner, ec);
    if (ec || inner.find('%') != std::string::npos) return base::fail("invalid IPv6 address");
    out.host_kind = Url::HostKind::ipv6;
    out.host = "[" + v6.to_string() + "]";
    return {};
  }
  std::string host = lower(percent_decode(text));
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) return base::fail("invalid international domain name");
    if (forbidden_domain_char(c)) return base::fail("invalid domain character");
  }
  if (host.empty()) return {};
  if (ends_in_number(host)) {
    auto v4 = parse_ipv4(host);
    if (!v4) return base::fail(std::move(v4.error()));
    out.host_kind = Url::HostKind::ipv4;
    out.host = std::move(*v4);
  } else {
    out.host_kind = Url::HostKind::domain;
    out.host = std::move(host);
  }
  return {};
}

std::string rest_of(const urls::url_view& u) {
  std::string rest(u.encoded_path());
  if (u.has_query()) rest += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) rest += "#" + std::string(u.encoded_fragment());
  return rest;
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

base::Result<Url> Url::parse(std::string_view input) {
  std::string text = strip(input);
  auto colon = scheme_length(text);
  if (!colon) return base::fail("relative URL without a base");
  Url out;
  out.scheme = lower(std::string_view(text).substr(0, *colon));
  std::string_view after = std::string_view(text).substr(*colon + 1);
  bool is_special = special(out.scheme);

  // What the strict parser reads: the authority, when there is one, apart
  // from the rest, each encoded as RFC 3986 wants it.
  std::string rfc = out.scheme + ":";
  std::optional<std::string_view> host_text;  // when there is an authority
  if (is_special || after.starts_with("//")) {
    if (is_special) {
      while (!after.empty() && (after.front() == '/' || after.front() == '\\')) after.remove_prefix(1);
    } else {
      after.remove_prefix(2);
    }
    size_t end = after.find_first_of(is_special ? "/\\?#" : "/?#");
    std::string_view authority = after.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : after.substr(end);
    rfc += "//";
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      rfc += encode_userinfo(authority.substr(0, at)) + "@";
      authority.remove_prefix(at + 1);
    }
    // Host and port are read here, and the strict parser must agree:
    // Boost.URL 1.81 takes "h:8x" as port 8 and "1.2.3.4.5" as the address
    // 1.2.3.4, readings no other parser shares.
    size_t host_end = authority.starts_with("[") ? authority.find(']') : 0;
    if (host_end == std::string_view::npos) return base::fail("invalid IPv6 address");
    size_t port_colon = authority.find(':', host_end);
    host_text = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      std::string_view port = authority.substr(port_colon + 1);
      if (!std::all_of(port.begin(), port.end(), is_digit)) return base::fail("invalid port number");
    }
    if (is_special) {
      if (auto ok = read_special_host(*host_text, out); !ok) return base::fail(std::move(ok.error()));
    }
    rfc += std::string(authority);
    std::string encoded_tail = encode_tail(tail, is_special);
    if (is_special && (encoded_tail.empty() || encoded_tail.front() != '/')) encoded_tail.insert(0, "/");
    rfc += encoded_tail;
  } else {
    rfc += encode_tail(after, false);
  }

  auto parsed = urls::parse_uri(rfc);
  if (!parsed) {
    // The common faults of a host and port, in the words browsers use.
    if (rfc.find('[') != std::string::npos) return base::fail("invalid IPv6 address");
    return base::fail(fmt::format("invalid URL: {}", parsed.error().message()));
  }
  const urls::url_view& u = *parsed;
  if (u.has_userinfo()) out.userinfo = std::string(u.encoded_userinfo());
  if (u.has_port()) {
    std::string_view p = u.port();
    if (!p.empty()) {
      uint32_t port = 0;
      for (char c : p) {  // digits only, by the grammar
        port = port * 10 + static_cast<uint32_t>(c - '0');
        if (port > 65535) return base::fail("invalid port number");
      }
      if (default_port(out.scheme) != port) out.port = static_cast<uint16_t>(port);
    }
  }
  if (host_text && u.encoded_host() != *host_text) return base::fail("invalid URL: unreadable host");
  if (is_special) {
    if (out.host_kind == HostKind::none && out.scheme != "file") return base::fail("empty host");
  } else if (u.has_authority()) {
    out.host_kind = HostKind::domain;
    out.host = std::string(u.encoded_host());
  }
  out.rest = rest_of(u);
  return out;
}

base::Result<Url> Url::join(std::string_view reference) const {
  std::string text = strip(reference);
  if (scheme_length(text)) return parse(text);
  std::string encoded = encode_tail(text, special(scheme));
  // A reference may begin with an authority ("//host/path").
  if (encoded.starts_with("//") || (special(scheme) && text.starts_with("\\\\"))) {
    return parse(scheme + ":" + text);
  }
  const std::string base_text = serialize();  // the view below points into it
  auto base_view = urls::parse_uri(base_text);
  auto ref = urls::parse_relative_ref(encoded);
  if (!base_view || !ref) return base::fail(fmt::format("invalid URL reference '{}'", text));
  urls::url joined;
  if (auto r = urls::resolve(*base_view, *ref, joined); !r) {
    return base::fail(fmt::format("invalid URL reference '{}': {}", text, r.error().message()));
  }
  return parse(joined.buffer());
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host_kind != HostKind::none || special(scheme)) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += authority();
  }
  out += rest;
  return out;
}

std::string Url::for_log() const {
  Url shown = *this;
  shown.userinfo.clear();
  shown.rest = rest.substr(0, rest.find_first_of("?#"));
  return shown.serialize();
}

std::string loggable_url(std::string_view text) {
  if (auto url = Url::parse(text)) return url->for_log();
  std::string_view kept = text.substr(0, text.find_first_of("?#"));
  size_t start = kept.find("//");
  start = start == std::string_view::npos ? 0 : start + 2;
  size_t end = std::min(kept.size(), kept.find('/', start));
  size_t at = kept.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(kept);
  return std::string(kept.substr(0, start)) + std::string(kept.substr(start + at + 1));
}

uint16_t Url::port_or_default() const {
  if (port) return *port;
  return default_port(scheme).value_or(443);
}

std::string Url::bare_host() const {
  if (host_kind == HostKind::ipv6 && host.size() >= 2) return host.substr(1, host.size() - 2);
  return host;
}

std::string Url::target() const {
  std::string t = rest.substr(0, rest.find('#'));
  if (t.empty() || t.front() != '/') t.insert(0, "/");
  return t;
}

std::string Url::authority() const { return port ? fmt::format("{}:{}", host, *port) : host; }

}  // namespace http
