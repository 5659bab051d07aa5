// SkillDownloader: fetches a skill file that the application names by URL.
//
// The URL comes from a request, so the download must not become a way into
// the node's own machine or network: only https, and no hop (the first or a
// redirect) may resolve to a private or loopback address, IPv4-mapped IPv6
// forms included (http::AddressRules::skill_download). The client connects
// only to the addresses that were checked, so a DNS answer that changes
// after the check cannot lead elsewhere. The body is read up to the most bytes that could still decode
// to a skill file of 128 KiB, then decoded to UTF-8 by its charset.
//
//   services::SkillDownloader downloader(std::make_shared<http::Client>(ex));
//   auto text = co_await downloader.download(*http::Url::parse("https://skills.example/w.toml"));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "http/address_policy.hpp"
#include "http/client.hpp"
#include "http/url.hpp"

namespace services {

inline constexpr std::size_t kMaxSkillFileBytes = 131072;
// UTF-16, the widest charset decoded, takes 2 bytes for each byte of UTF-8
// at best, after a 2-byte byte-order mark; a longer body cannot decode to
// kMaxSkillFileBytes or less.
inline constexpr std::size_t kMaxSkillDownloadBytes = 2 * kMaxSkillFileBytes + 2;
inline constexpr std::chrono::seconds kSkillDownloadTimeout{15};
inline constexpr int kMaxSkillRedirects = 10;

// The kinds of a failed download. The HTTP client's error, where there is
// one, is the cause.
enum class SkillDownloadErrc {
  private_host = 1,  // the URL's host resolves to a private address
  fetch,             // no final response (connect, TLS, timeout, a refused redirect, ...)
  status,            // the final response is not 2xx; the message is its status, "404 Not Found"
  too_large,         // the text would exceed kMaxSkillFileBytes
};
std::string_view name_of(SkillDownloadErrc kind);
std::error_code make_error_code(SkillDownloadErrc kind);

class SkillDownloader {
 public:
  // `is_private` replaces the address rule in tests that serve from 127.0.0.1.
  explicit SkillDownloader(std::shared_ptr<const http::Client> client,
                           http::AddressClassifier is_private = http::is_private_or_local_ip)
      : client_(std::move(client)), is_private_(std::move(is_private)) {}

  // The skill file's text, in UTF-8.
  boost::asio::awaitable<base::Result<std::string>> download(const http::Url& url) const;

 private:
  std::shared_ptr<const http::Client> client_;
  http::AddressClassifier is_private_;
};

}  // namespace services

template <>
struct std::is_error_code_enum<services::SkillDownloadErrc> : std::true_type {};
