// SkillDownloader: fetches a skill file that the application names by URL.
//
// The URL comes from a request, so the download must not become a way into
// the node's own machine or network: only https, and no hop (the first or a
// redirect) may resolve to a private or loopback address, IPv4-mapped IPv6
// forms included. The client connects only to the addresses that were
// checked, so a DNS answer that changes after the check cannot lead
// elsewhere. The body is read up to the most bytes that could still decode
// to a skill file of 128 KiB, then decoded to UTF-8 by its charset.
//
//   services::SkillDownloader downloader(std::make_shared<http::Client>(ex));
//   auto text = co_await downloader.download(*http::Url::parse("https://skills.example/w.toml"));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The private-address rule of skill downloads: 10/8, 127/8, 172.16/12,
// 192.168/16, 169.254/16, 0.0.0.0 and 255.255.255.255; ::, ::1, fe80::/10,
// fc00::/7, and an IPv4-mapped address whose IPv4 address is private.
bool is_private_ipv4(const boost::asio::ip::address_v4& ip);
bool is_private_address(const boost::asio::ip::address& ip);
// The same for a URL's host text: "localhost" or an address literal (IPv6
// without brackets); a domain name is not private by itself.
bool is_private_host(std::string_view host);

using AddressClassifier = std::function<bool(const boost::asio::ip::address&)>;

// The policy of every hop: https only, and every resolved address public
// by `is_private`.
http::AddressPolicy skill_download_policy(AddressClassifier is_private = is_private_address);

struct SkillDownloadError {
  enum class Kind {
    private_host,  // the URL's host resolves to a private address
    fetch,         // no final response (connect, TLS, timeout, a refused redirect, ...)
    status,        // the final response is not 2xx; `text` is "404 Not Found"
    too_large,     // the text would exceed kMaxSkillFileBytes
  };
  Kind kind;
  std::string text;
};

class SkillDownloader {
 public:
  // `is_private` replaces the address rule in tests that serve from 127.0.0.1.
  explicit SkillDownloader(std::shared_ptr<const http::Client> client, AddressClassifier is_private = is_private_address)
      : client_(std::move(client)), is_private_(std::move(is_private)) {}

  // The skill file's text, in UTF-8.
  boost::asio::awaitable<std::expected<std::string, SkillDownloadError>> download(const http::Url& url) const;

 private:
  std::shared_ptr<const http::Client> client_;
  AddressClassifier is_private_;
};

}  // namespace services
