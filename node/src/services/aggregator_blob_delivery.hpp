// AggregatorBlobDelivery: the reputation aggregator's blob store as the
// node's FileDelivery. Blobs go up signed by the node's key and come back
// by content id, as "agg://<cid>".
//
//   auto store = std::make_shared<services::AggregatorBlobDelivery>(aggregator_url, signing_key, http_client);
//   auto uri = co_await store->upload(bytes, std::nullopt);   // POST {base}/blobs -> 201 {"cid": ...}
//   auto bytes = co_await store->download(*uri);              // GET {base}/blobs/{cid}
//
// An upload carries the node's agent id twice ("X-Pellum-Agent-Id" and
// "X-Pellum-Signer"), the signing time in Unix seconds
// ("X-Pellum-Timestamp") and an Ed25519 signature over the body followed by
// that time as 8 little-endian bytes ("X-Pellum-Signature", 128 hex
// digits), so the store can tell who stored what and refuse replays of old
// uploads. Every request goes through the node's one HTTP client under the
// aggregator's address rule, within 60 s; nothing is retried or cached.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "http/client.hpp"
#include "protocol/ed25519.hpp"
#include "services/file_delivery.hpp"

namespace services {

inline constexpr std::string_view kAggregatorBlobScheme = "agg://";
inline constexpr std::chrono::seconds kBlobRequestTimeout{60};
// Upload answers are a small JSON object.
inline constexpr std::size_t kMaxBlobUploadReply = 64 * 1024;
// Far above any blob this node stores (a DELIVER is at most 64 KiB), so
// that other nodes' blobs come back whole, yet bounded.
inline constexpr std::size_t kMaxBlobDownload = 16 * 1024 * 1024;

class AggregatorBlobDelivery final : public FileDelivery {
 public:
  // `base_url` loses every trailing "/".
  AggregatorBlobDelivery(std::string_view base_url, std::shared_ptr<const protocol::ed25519::SigningKey> signing_key,
                         std::shared_ptr<const http::Client> client);

  boost::asio::awaitable<base::Result<std::string>> upload(base::Bytes data,
                                                           std::optional<std::string> content_type) const override;
  boost::asio::awaitable<base::Result<base::Bytes>> download(std::string uri) const override;
  bool handles(std::string_view uri) const override;

  const std::string& base_url() const { return base_url_; }
  const std::string& agent_id_hex() const { return agent_id_hex_; }

 private:
  std::string base_url_;
  std::string agent_id_hex_;
  std::shared_ptr<const protocol::ed25519::SigningKey> signing_key_;
  std::shared_ptr<const http::Client> client_;
};

}  // namespace services
