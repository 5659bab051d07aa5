// FileDelivery: a blob store that takes bytes too large to travel inside an
// envelope and answers a URI under which a receiver finds them again.
//
//   std::shared_ptr<services::FileDelivery> store = ...;   // none: send inline
//   auto uri = co_await store->upload(bytes, std::nullopt);  // "agg://<cid>"
//   auto back = co_await store->download(*uri);
//
// One object is shared by every API task; its calls may run concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace services {

// What a blob is stored as when its uploader names no type.
inline constexpr std::string_view kDefaultBlobContentType = "application/octet-stream";

class FileDelivery {
 public:
  virtual ~FileDelivery() = default;

  // Stores `data` (as `content_type`, kDefaultBlobContentType when none)
  // and returns its URI.
  virtual boost::asio::awaitable<base::Result<std::string>> upload(base::Bytes data,
                                                                   std::optional<std::string> content_type) const = 0;
  // The bytes stored under `uri`.
  virtual boost::asio::awaitable<base::Result<base::Bytes>> download(std::string uri) const = 0;
  // Whether this store serves `uri`.
  virtual bool handles(std::string_view uri) const = 0;
};

}  // namespace services
