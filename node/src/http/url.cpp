#include "http/url.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <memory>
#include <vector>

#include "base/hex.hpp"
#include "base/text.hpp"

namespace http {

namespace urls = boost::urls;

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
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
// A special URL's host is read as browsers read it (the URL Standard's host
// parser): percent-decoded, converted to ASCII by UTS #46, and an IPv4
// address when its last label is a number. The numeric IPv4 forms
// ("0x7f.1", "2130706433", "0177.0.0.1") name the addresses they do in
// every browser and in inet_aton, and "１２７．０．０．１" maps to 127.0.0.1, so
// a check of the host that read any of them differently could be led past.

constexpr std::string_view kStandInHost = "host.invalid";

// A value no IPv4 part can have: a longer number is kept as this one, so
// that it is still a number (and an invalid address), not a domain.
constexpr uint64_t kOverIpv4 = uint64_t{1} << 40;

// One part of a numeric IPv4 host: decimal, 0x hexadecimal or 0 octal;
// nothing when the part is no number.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : part) {
    int d = base::hex_digit_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = std::min(kOverIpv4, v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d));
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
  // One trailing dot ends a name ("example.com."), it adds no label.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Whether the host's last label is a number (all digits, or any form the
// IPv4 parser reads as one), which makes the host an IPv4 address:
// "10.0.0.1.example" is a domain, "1.2.3.4.5" an invalid address.
bool ends_in_number(std::string_view host) {
  std::string_view last = split_dots(host).back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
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

// The URL Standard's IPv6 serialisation: lower-case hexadecimal pieces, the
// first longest run of two or more zero pieces written "::", and no dotted
// IPv4 tail ("::ffff:7f00:1").
std::string serialize_ipv6(const boost::asio::ip::address_v6::bytes_type& b) {
  std::array<unsigned, 8> pieces{};
  for (size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  size_t best = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ":";
  }
  return out + "]";
}

// Code points that may stand in no domain: what delimits a URL's parts,
// spaces, controls and "%" (a host is already percent-decoded).
bool forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

bool is_ascii(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// One ICU conversion of `in`, into a buffer grown once when it is short.
template <typename Convert>
base::Result<std::string> icu_convert(std::string_view in, UIDNAInfo& info, Convert convert) {
  std::string out(in.size() * 4 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = convert(out, status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.resize(static_cast<size_t>(length));
    length = convert(out, status);
  }
  if (U_FAILURE(status)) return base::fail("invalid international domain name");
  out.resize(static_cast<size_t>(length));
  return out;
}

bool has_ace_prefix(std::string_view label) {
  return label.size() >= 4 && base::ascii_iequals(label.substr(0, 4), "xn--");
}

// UTS #46 ToASCII as the URL Standard asks: nontransitional, bidi and
// joiner rules checked; hyphen positions, label and name lengths and the
// STD3 ASCII rules not (browsers reach such names, and the forbidden code
// points are refused after the conversion). Ill-formed UTF-8 reads as
// U+FFFD, which UTS #46 disallows.
//
// A name that is ASCII already is only lower-cased, its "xn--" labels too,
// whether they hold valid Punycode or not: browsers reach "xn--a.example"
// as that name, and a conversion could only refuse it, never change it.
base::Result<std::string> domain_to_ascii(std::string_view domain) {
  if (is_ascii(domain)) return base::ascii_lower(domain);
  constexpr size_t kMaxDomainInput = 1 << 16;  // far beyond any name DNS can carry
  if (domain.size() > kMaxDomainInput) return base::fail("invalid international domain name");
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status),
      uidna_close);
  if (U_FAILURE(status)) {
    return base::fail(fmt::format("invalid international domain name: UTS #46 unavailable ({})", u_errorName(status)));
  }
  constexpr uint32_t kNotChecked = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                   UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                   UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  auto out = icu_convert(domain, info, [&](std::string& buf, UErrorCode& st) {
    return uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), buf.data(),
                                  static_cast<int32_t>(buf.size()), &info, &st);
  });
  if (!out || (info.errors & ~kNotChecked) != 0 || out->empty()) return base::fail("invalid international domain name");
  // A label that decodes to one beginning with "xn--" ("xn--xn---epa" to
  // "xn--" and an e with acute) would be read as Punycode once more, so it
  // names no label of its own, and UTS #46 refuses it. ICU 72 reports it
  // only as the hyphens in places three and four that any label may have
  // ("ab--c").
  for (std::string_view label : split_dots(*out)) {
    if (!has_ace_prefix(label)) continue;
    UIDNAInfo label_info = UIDNA_INFO_INITIALIZER;
    auto decoded = icu_convert(label, label_info, [&](std::string& buf, UErrorCode& st) {
      return uidna_labelToUnicodeUTF8(idna.get(), label.data(), static_cast<int32_t>(label.size()), buf.data(),
                                      static_cast<int32_t>(buf.size()), &label_info, &st);
    });
    if (!decoded || has_ace_prefix(*decoded)) return base::fail("invalid international domain name");
  }
  return out;
}

// The host of a special URL, from its text in the authority. This reading
// is the one the checks and the connection use; the strict parser sees a
// stand-in host (see Url::parse).
base::Status read_special_host(std::string_view text, Url& out) {
  if (text.starts_with("[")) {
    if (!text.ends_with("]")) return base::fail("invalid IPv6 address");
    std::string inner(text.substr(1, text.size() - 2));
    // A zone ("%eth0") names an interface of this machine, not a host.
    if (inner.find('%') != std::string::npos) return base::fail("invalid IPv6 address");
    boost::system::error_code ec;
    auto v6 = boost::asio::ip::make_address_v6(inner, ec);
    if (ec) return base::fail("invalid IPv6 address");
    out.host_kind = Url::HostKind::ipv6;
    out.host = serialize_ipv6(v6.to_bytes());
    return {};
  }
  if (text.empty()) return {};
  auto host = domain_to_ascii(base::percent_decode(text));
  if (!host) return base::fail(std::move(host.error()));
  if (std::any_of(host->begin(), host->end(), forbidden_domain_char)) return base::fail("invalid domain character");
  if (ends_in_number(*host)) {
    auto v4 = parse_ipv4(*host);
    if (!v4) return base::fail(std::move(v4.error()));
    out.host_kind = Url::HostKind::ipv4;
    out.host = std::move(*v4);
  } else {
    out.host_kind = Url::HostKind::domain;
    out.host = std::move(*host);
  }
  return {};
}

// The strict parser's refusal as an error of its own, its code the kind.
base::Error boost_error(const boost::system::error_code& ec) {
  return base::Error(ec.message()).with_kind(std::error_code(ec));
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
  out.scheme = base::ascii_lower(std::string_view(text).substr(0, *colon));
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
    // Host and port are read here, and the strict parser reads only the
    // rest: Boost.URL 1.81 takes "h:8x" as port 8 and "1.2.3.4.5" as the
    // address 1.2.3.4, readings no other parser shares, and RFC 3986 knows
    // neither the numeric IPv4 forms nor international names.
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
    if (is_special) {
      // A special URL's host is read above; the strict parser sees a
      // stand-in, so that it cannot read the host differently.
      if (!host_text->empty()) rfc += kStandInHost;
      if (port_colon != std::string_view::npos) rfc += authority.substr(port_colon);
    } else {
      rfc += std::string(authority);
    }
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
    return base::fail("invalid URL", boost_error(parsed.error()));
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
  if (is_special) {
    if (out.host_kind == HostKind::none && out.scheme != "file") return base::fail("empty host");
  } else if (u.has_authority()) {
    if (u.encoded_host() != *host_text) return base::fail("invalid URL: unreadable host");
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
    return base::fail(fmt::format("invalid URL reference '{}'", text), boost_error(r.error()));
  }
  return parse(joined.buffer());
}

std::string encode_query_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_alpha(c) || is_digit(c) || std::string_view("!'()*-._~").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

Url Url::below(std::string_view path) const {
  Url out = *this;
  std::string_view own(rest);
  own = own.substr(0, own.find_first_of("?#"));
  while (own.ends_with('/')) own.remove_suffix(1);
  out.rest = std::string(own) + "/" + std::string(path);
  return out;
}

void Url::set_query(std::initializer_list<QueryParam> params) {
  const size_t fragment = rest.find('#');
  std::string tail = fragment == std::string::npos ? "" : rest.substr(fragment);
  std::string query;
  for (const auto& p : params) {
    if (!query.empty()) query += "&";
    query += encode_query_component(p.name) + "=" + encode_query_component(p.value);
  }
  rest = rest.substr(0, rest.find_first_of("?#")) + "?" + query + tail;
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
