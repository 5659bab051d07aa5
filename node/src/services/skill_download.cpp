#include "services/skill_download.hpp"

#include <algorithm>
#include <atomic>

#include "services/body_text.hpp"

namespace services {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kPrivateHost = "private/loopback hosts are not allowed";

}  // namespace

bool is_private_ipv4(const ip::address_v4& ip) {
  const auto b = ip.to_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254) || ip.to_uint() == 0 || ip.to_uint() == 0xFFFFFFFFu;
}

bool is_private_address(const ip::address& addr) {
  if (addr.is_v4()) return is_private_ipv4(addr.to_v4());
  const auto v6 = addr.to_v6();
  const auto b = v6.to_bytes();
  if (v6.is_loopback() || v6.is_unspecified()) return true;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (v6.is_v4_mapped()) return is_private_ipv4(ip::make_address_v4(ip::v4_mapped, v6));
  return false;
}

bool is_private_host(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto addr = ip::make_address(std::string(host), ec);
  return !ec && is_private_address(addr);
}

http::AddressPolicy skill_download_policy(AddressClassifier is_private) {
  return [is_private = std::move(is_private)](const http::Url& url,
                                                std::span<const ip::address> resolved) -> base::Status {
    if (url.scheme != "https") return base::fail("only HTTPS URLs are accepted");
    if (std::any_of(resolved.begin(), resolved.end(), is_private)) return base::fail(std::string(kPrivateHost));
    return {};
  };
}

boost::asio::awaitable<std::expected<std::string, SkillDownloadError>> SkillDownloader::download(
    const http::Url& url) const {
  using Kind = SkillDownloadError::Kind;
  // The policy counts its hops: a refusal of the first is the URL's own host.
  auto hops = std::make_shared<std::atomic<int>>(0);
  http::AddressPolicy checked = skill_download_policy(is_private_);
  http::Request req{.method = http::Method::get,
                    .url = url.serialize(),
                    .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSkillDownloadTimeout),
                    .max_body = kMaxSkillDownloadBytes,
                    .max_redirects = kMaxSkillRedirects,
                    .policy = [hops, checked](const http::Url& u, std::span<const boost::asio::ip::address> a) {
                      ++*hops;
                      return checked(u, a);
                    },
                    .read_error_body = false};
  auto res = co_await client_->send(std::move(req));
  if (!res) {
    const auto kind = http::error_kind(res.error());
    if (kind == http::ErrorKind::refused_address && hops->load() == 1)
      co_return std::unexpected(SkillDownloadError{Kind::private_host, std::string(kPrivateHost)});
    if (kind == http::ErrorKind::body_too_large) co_return std::unexpected(SkillDownloadError{Kind::too_large, {}});
    co_return std::unexpected(SkillDownloadError{Kind::fetch, res.error().to_string()});
  }
  if (!res->ok()) {
    co_return std::unexpected(SkillDownloadError{Kind::status, status_text(res->status)});
  }
  std::string text = decode_body_text(res->body, res->header("Content-Type"));
  if (text.size() > kMaxSkillFileBytes) co_return std::unexpected(SkillDownloadError{Kind::too_large, {}});
  co_return text;
}

}  // namespace services
