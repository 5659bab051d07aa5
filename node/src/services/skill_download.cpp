/*
 * Downloads a skill file through the shared HTTP client and returns it as UTF-8 text. An address
 * policy runs on the hops of the request, and its count of them later decides how a refusal is
 * reported. Size is limited twice, on the raw body by the client and on the decoded text here.
 * Every failure leaves as one of the four kinds, with the client's error as cause where there is
 * one.
 */
#include "services/skill_download.hpp"

#include <atomic>

#include "services/body_text.hpp"

namespace services {
namespace {

constexpr std::string_view kPrivateHost = "private/loopback hosts are not allowed";

std::string too_large_text() { return "the skill file exceeds " + std::to_string(kMaxSkillFileBytes) + " bytes"; }

}  // namespace

std::string_view name_of(SkillDownloadErrc kind) {
  switch (kind) {
    case SkillDownloadErrc::private_host:
      return "private_host";
    case SkillDownloadErrc::fetch:
      return "fetch";
    case SkillDownloadErrc::status:
      return "status";
    case SkillDownloadErrc::too_large:
      return "too_large";
  }
  return "unknown";
}

std::error_code make_error_code(SkillDownloadErrc kind) {
  static const base::KindCategory<SkillDownloadErrc> category("skill_download", name_of);
  return {static_cast<int>(kind), category};
}

boost::asio::awaitable<base::Result<std::string>> SkillDownloader::download(const http::Url& url) const {
  using Kind = SkillDownloadErrc;
  // The policy counts its hops: a refusal of the first is the URL's own host.
  auto hops = std::make_shared<std::atomic<int>>(0);
  // Copied into the request's policy below, so the check does not depend on this local.
  http::AddressPolicy checked = http::address_policy(http::AddressRules::skill_download, is_private_);
  http::Request req{.method = http::Method::get,
                    .url = url.serialize(),
                    .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSkillDownloadTimeout),
                    .max_body = kMaxSkillDownloadBytes,
                    .max_redirects = kMaxSkillRedirects,
                    .policy = [hops, checked](const http::Url& u, std::span<const boost::asio::ip::address> a) {
                      // Counted before the check, so a refused hop is included. The count is
                      // shared, as the client may hold its own copy of the lambda.
                      ++*hops;
                      return checked(u, a);
                    },
                    .read_error_body = false};
  auto res = co_await client_->send(std::move(req));
  if (!res) {
    const auto kind = http::error_kind(res.error());
    // A count of 1 means the given URL's own host was refused. If that host passes and its
    // redirect is refused, the count is 2 and the error becomes `fetch`.
    if (kind == http::ErrorKind::refused_address && hops->load() == 1)
      co_return base::fail(base::Error(std::string(kPrivateHost), std::move(res.error())).with_kind(Kind::private_host));
    if (kind == http::ErrorKind::body_too_large)
      co_return base::fail(base::Error(too_large_text(), std::move(res.error())).with_kind(Kind::too_large));
    co_return base::fail(base::Error("no response to the download", std::move(res.error())).with_kind(Kind::fetch));
  }
  if (!res->ok()) co_return base::fail(base::Error(status_text(res->status)).with_kind(Kind::status));
  std::string text = decode_body_text(res->body, res->header("Content-Type"));
  // The client lets through up to 262146 raw bytes, so a plain ASCII body of 200000 bytes gets
  // this far and is refused here.
  if (text.size() > kMaxSkillFileBytes) co_return base::fail(base::Error(too_large_text()).with_kind(Kind::too_large));
  co_return text;
}

}  // namespace services
