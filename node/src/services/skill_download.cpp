#include "services/skill_download.hpp"

#include <atomic>

#include "services/body_text.hpp"

namespace services {
namespace {

constexpr std::string_view kPrivateHost = "private/loopback hosts are not allowed";

}  // namespace

boost::asio::awaitable<std::expected<std::string, SkillDownloadError>> SkillDownloader::download(
    const http::Url& url) const {
  using Kind = SkillDownloadError::Kind;
  // The policy counts its hops: a refusal of the first is the URL's own host.
  auto hops = std::make_shared<std::atomic<int>>(0);
  http::AddressPolicy checked = http::address_policy(http::AddressRules::skill_download, is_private_);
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
