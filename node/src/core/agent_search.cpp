#include "core/agent_search.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "base/log.hpp"
#include "protocol/hash.hpp"

namespace node {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::address;

namespace {

inline const base::Logger kLog{"pellum_node::node"};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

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
    int d = hex_value(c);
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
  return parts;
}

// Whether the host's last label is a number, which makes it an IPv4 host.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

base::Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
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

}  // namespace

bool is_private_or_local_ip(const address& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) || (b[0] & 0xf0) == 224;
  }
  auto b = ip.to_v6().to_bytes();
  bool high_zero = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  if (high_zero && (b[15] == 0 || b[15] == 1)) return true;
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xff;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host_kind != HostKind::none || special(scheme)) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += rest;
  return out;
}

uint16_t Url::port_or_default() const {
  if (port) return *port;
  return default_port(scheme).value_or(443);
}

std::string Url::bare_host() const {
  if (host_kind == HostKind::ipv6 && host.size() >= 2) return host.substr(1, host.size() - 2);
  return host;
}

base::Result<Url> parse_url(std::string_view input) {
  // Leading and trailing spaces and controls go, and tabs and newlines
  // anywhere, as browsers do.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  Url u;
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(text[0])) {
    return base::fail("relative URL without a base");
  }
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return base::fail("relative URL without a base");
    }
  }
  u.scheme = lower(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);

  bool is_special = special(u.scheme);
  bool has_authority = false;
  if (is_special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
      rest.remove_prefix(1);
      has_authority = true;
    }
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (!has_authority) {
    u.rest = std::string(rest);
    return u;
  }

  size_t end = rest.find_first_of(is_special ? "/\\?#" : "/?#");
  std::string_view authority = rest.substr(0, end);
  std::string tail = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
  if (is_special) std::replace(tail.begin(), tail.begin() + static_cast<long>(std::min(tail.find_first_of("?#"), tail.size())), '\\', '/');

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::fail("invalid IPv6 address");
    host_text = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::fail("invalid IPv6 address");
      has_port = true;
      port_text = after.substr(1);
    }
  } else if (auto c = authority.find(':'); c != std::string_view::npos) {
    host_text = authority.substr(0, c);
    has_port = true;
    port_text = authority.substr(c + 1);
  } else {
    host_text = authority;
  }

  if (has_port && !port_text.empty()) {
    uint32_t port = 0;
    for (char c : port_text) {
      if (!is_ascii_digit(c)) return base::fail("invalid port number");
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) return base::fail("invalid port number");
    }
    if (default_port(u.scheme) != port) u.port = static_cast<uint16_t>(port);
  }

  if (host_text.empty()) {
    if (is_special && u.scheme != "file") return base::fail("empty host");
  } else if (host_text.front() == '[') {
    std::string inner(host_text.substr(1, host_text.size() - 2));
    boost::system::error_code ec;
    auto v6 = asio::ip::make_address_v6(inner, ec);
    if (ec || inner.find('%') != std::string::npos) return base::fail("invalid IPv6 address");
    u.host_kind = Url::HostKind::ipv6;
    u.host = "[" + v6.to_string() + "]";
  } else if (is_special) {
    std::string host = lower(percent_decode(host_text));
    for (char c : host) {
      if (static_cast<unsigned char>(c) >= 0x80) return base::fail("invalid international domain name");
      if (forbidden_domain_char(c)) return base::fail("invalid domain character");
    }
    if (ends_in_number(host)) {
      auto v4 = parse_ipv4(host);
      if (!v4) return base::fail(std::move(v4.error()));
      u.host_kind = Url::HostKind::ipv4;
      u.host = *v4;
    } else {
      u.host_kind = Url::HostKind::domain;
      u.host = std::move(host);
    }
  } else {
    u.host_kind = Url::HostKind::domain;
    u.host = std::string(host_text);
  }

  if (is_special && (tail.empty() || tail.front() != '/')) tail.insert(tail.begin(), '/');
  u.rest = std::move(tail);
  return u;
}

base::Result<std::vector<address>> resolve_blocking(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return base::fail(gai_strerror(rc));
  std::vector<address> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

std::optional<std::string> validated_aggregator_url(const std::optional<std::string>& text, const ResolveFn& resolve) {
  if (!text) return std::nullopt;
  auto url = parse_url(*text);
  if (!url) {
    kLog.warn("Ignoring invalid --aggregator-url '{}': {}", *text, url.error().message());
    return std::nullopt;
  }
  bool local = false;
  switch (url->host_kind) {
    case Url::HostKind::domain:
      local = url->host == "localhost" || url->host.ends_with(".localhost") || url->host.ends_with(".local");
      break;
    case Url::HostKind::ipv4:
    case Url::HostKind::ipv6: {
      boost::system::error_code ec;
      auto ip = asio::ip::make_address(url->bare_host(), ec);
      local = !ec && is_private_or_local_ip(ip);
      break;
    }
    case Url::HostKind::none:
      break;
  }
  if (url->scheme != "https" && !local) {
    kLog.warn("Ignoring non-HTTPS aggregator URL: {}", *text);
    return std::nullopt;
  }
  if (url->host_kind == Url::HostKind::none || url->host.empty()) {
    kLog.warn("Ignoring aggregator URL without host: {}", *text);
    return std::nullopt;
  }
  // The host text as the URL prints it: an IPv6 literal keeps its brackets.
  std::string host = lower(url->host);
  if (local) return url->serialize();
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    if (is_private_or_local_ip(ip)) {
      kLog.warn("Ignoring aggregator URL with local/private host: {}", *text);
      return std::nullopt;
    }
    return url->serialize();
  }
  auto addrs = resolve(host, url->port_or_default());
  if (!addrs) {
    kLog.warn("Ignoring aggregator URL; failed to resolve host '{}': {}", host, addrs.error().message());
    return std::nullopt;
  }
  if (addrs->empty()) {
    kLog.warn("Ignoring aggregator URL; host '{}' resolved to no addresses", host);
    return std::nullopt;
  }
  for (const auto& a : *addrs) {
    if (is_private_or_local_ip(a)) {
      kLog.warn("Ignoring aggregator URL with host resolving to local/private IPs: {}", *text);
      return std::nullopt;
    }
  }
  return url->serialize();
}

std::string encode_query(std::string_view query) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(query.size() * 3);
  for (char c : query) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '_') {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0xf]);
    }
  }
  return out;
}

std::string agent_search_url(std::string_view base, std::string_view query) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/agents/search?capability={}&limit=20", base, encode_query(query));
}

namespace {

asio::ssl::context& tls_context() {
  // One context for every request: it trusts OpenSSL's default paths, which
  // follow SSL_CERT_FILE and SSL_CERT_DIR.
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

// What a request needs to stop at its deadline: the lookup and the socket.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex) : resolver(ex), deadline(ex), tcp(ex) {}
  asio::ip::tcp::resolver resolver;
  asio::steady_timer deadline;
  beast::tcp_stream tcp;
  std::optional<asio::ssl::stream<beast::tcp_stream&>> tls;
  bool timed_out = false;
};

template <class Stream>
asio::awaitable<base::Result<HttpAnswer>> round_trip(Stream& stream, const http::request<http::empty_body>& req) {
  auto [ew, nw] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (ew) co_return base::fail(fmt::format("send: {}", ew.message()));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto [er, nr] = co_await http::async_read(stream, buf, res, asio::as_tuple(asio::use_awaitable));
  if (er) co_return base::fail(fmt::format("read: {}", er.message()));
  co_return HttpAnswer{res.result_int(), std::move(res.body())};
}

asio::awaitable<base::Result<HttpAnswer>> get_within(std::shared_ptr<Exchange> x, Url u) {
  std::string host = u.bare_host();
  auto [erv, endpoints] = co_await x->resolver.async_resolve(host, std::to_string(u.port_or_default()),
                                                             asio::as_tuple(asio::use_awaitable));
  if (erv) co_return base::fail(fmt::format("resolve {}: {}", host, erv.message()));
  auto [ec, ep] = co_await x->tcp.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::fail(fmt::format("connect: {}", ec.message()));

  std::string target = u.rest.substr(0, u.rest.find('#'));
  http::request<http::empty_body> req{http::verb::get, target.empty() ? "/" : target, 11};
  req.set(http::field::host, u.port ? fmt::format("{}:{}", u.host, *u.port) : u.host);
  req.set(http::field::user_agent, "pellum-node");

  if (u.scheme != "https") {
    auto plain = co_await round_trip(x->tcp, req);
    co_return plain;
  }
  x->tls.emplace(x->tcp, tls_context());
  // SNI carries names only, never address literals.
  if (u.host_kind == Url::HostKind::domain && !SSL_set_tlsext_host_name(x->tls->native_handle(), host.c_str())) {
    co_return base::fail("TLS: cannot set the server name");
  }
  x->tls->set_verify_callback(asio::ssl::host_name_verification(host));
  auto [eh] = co_await x->tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (eh) co_return base::fail(fmt::format("TLS handshake with {}: {}", host, eh.message()));
  auto secured = co_await round_trip(*x->tls, req);
  co_return secured;
}

}  // namespace

asio::awaitable<base::Result<HttpAnswer>> http_get(std::string url, std::chrono::milliseconds timeout) {
  auto u = parse_url(url);
  if (!u) co_return base::fail(fmt::format("invalid URL {}: {}", url, u.error().message()));
  if (u->scheme != "http" && u->scheme != "https") co_return base::fail(fmt::format("unsupported URL {}", url));
  auto ex = co_await asio::this_coro::executor;
  auto x = std::make_shared<Exchange>(ex);
  // One deadline over the whole exchange, the name lookup included.
  x->deadline.expires_after(timeout);
  x->deadline.async_wait([w = std::weak_ptr<Exchange>(x)](const boost::system::error_code& ec) {
    auto x = w.lock();
    if (ec || !x) return;
    x->timed_out = true;
    x->resolver.cancel();
    x->tcp.cancel();
    x->tcp.close();
  });
  auto r = co_await get_within(x, std::move(*u));
  x->deadline.cancel();
  if (x->timed_out) co_return base::fail(fmt::format("no answer within {} ms", timeout.count()));
  co_return r;
}

std::optional<protocol::Envelope> discover_response(std::string_view body, const AgentSearch& search,
                                                    uint64_t now_micros) {
  // Read in order and written back in order: the answer passes unchanged.
  auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  std::string payload = "{\"results\":" + doc.dump() + ",\"type\":\"discover_response\"}";
  protocol::Envelope env;
  env.version = 1;
  env.msg_type = protocol::MsgType::ADVERTISE;
  env.sender = search.self;
  env.recipient = search.asker;
  env.timestamp = now_micros;
  env.slot = 0;
  env.nonce = 0;
  env.conversation_id = search.conversation;
  env.payload = base::Bytes(payload.begin(), payload.end());
  env.payload_hash = protocol::hash::keccak256(env.payload);
  env.payload_len = static_cast<uint32_t>(env.payload.size());
  env.signature = {};
  return env;
}

asio::awaitable<void> run_agent_search(AgentSearch search, api::ApiState state, std::chrono::milliseconds timeout) {
  auto answer = co_await http_get(search.url, timeout);
  if (!answer || answer->status < 200 || answer->status > 299) {
    kLog.debug("DISCOVER: aggregator search failed for query={}", search.query);
    co_return;
  }
  auto env = discover_response(answer->body, search, protocol::now_micros());
  if (!env) co_return;
  state.push_inbound(*env, 0);
  kLog.debug("DISCOVER: sent capability search results back to requester");
}

}  // namespace node
