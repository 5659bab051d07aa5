#include "services/aggregator_blob_delivery.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "base/log.hpp"
#include "services/body_text.hpp"

namespace services {

namespace asio = boost::asio;

namespace {

// Off under the default filter; operators enable it to follow offloads.
const base::Logger kBlobLog{"pellum_filedelivery_aggregator"};

// The id goes straight into the request path, so this check keeps out slashes, dots and query
// characters. Hex digits of either case pass. The lambda takes unsigned char because std::isxdigit
// is undefined for negative values.
bool is_content_id(std::string_view cid) {
  return cid.size() == 64 && std::all_of(cid.begin(), cid.end(), [](unsigned char c) { return std::isxdigit(c); });
}

}  // namespace

AggregatorBlobDelivery::AggregatorBlobDelivery(std::string_view base_url,
                                               std::shared_ptr<const protocol::ed25519::SigningKey> signing_key,
                                               std::shared_ptr<const http::Client> client)
    : signing_key_(std::move(signing_key)), client_(std::move(client)) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
  // The key is dereferenced here, so it must not be null.
  const auto& pk = signing_key_->public_key();
  agent_id_hex_ = base::to_hex(base::ByteView(pk.data(), pk.size()));
}

bool AggregatorBlobDelivery::handles(std::string_view uri) const { return uri.starts_with(kAggregatorBlobScheme); }

asio::awaitable<base::Result<std::string>> AggregatorBlobDelivery::upload(
    base::Bytes data, std::optional<std::string> content_type) const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Checked before the cast below, which would turn a negative time into a huge unsigned one.
  if (since_epoch.count() < 0) co_return base::fail("system clock before epoch");
  const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  // Signed in a copy, because the request body is the blob alone, without the time bytes.
  base::Bytes message = data;
  // Lowest byte first: 1700000000 is 0x6553F100 and appends 00 F1 53 65 00 00 00 00. The timestamp
  // header must carry this same secs, or the signature would not match it.
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<std::uint8_t>(secs >> (8 * i)));
  const auto signature = signing_key_->sign(message);

  http::Request req{
      .method = http::Method::post,
      .url = base_url_ + "/blobs",
      .headers = {{"Content-Type", content_type.value_or(std::string(kDefaultBlobContentType))},
                  {"X-Pellum-Agent-Id", agent_id_hex_},
                  {"X-Pellum-Signer", agent_id_hex_},
                  {"X-Pellum-Timestamp", std::to_string(secs)},
                  {"X-Pellum-Signature", base::to_hex(base::ByteView(signature.data(), signature.size()))}},
      .body = std::string(data.begin(), data.end()),
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kBlobRequestTimeout),
      .max_body = kMaxBlobUploadReply,
      .policy = http::address_policy(http::AddressRules::blobs),
  };
  auto res = co_await client_->send(std::move(req));
  if (!res) co_return base::fail("blob upload request failed", std::move(res.error()));
  // Only 201 counts as stored; any other status, 200 included, becomes an error with the reply's
  // text.
  if (res->status != 201) {
    co_return base::fail("aggregator returned " + status_text(res->status) + ": " +
                         decode_body_text(res->body, res->header("Content-Type")));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(res->body);
  } catch (const nlohmann::json::parse_error& e) {
    co_return base::fail("invalid JSON in upload response", base::Error(e.what()));
  }
  const auto cid = doc.is_object() ? doc.find("cid") : doc.end();
  // The object test comes first, so cid is dereferenced only when it points at a real member.
  if (!doc.is_object() || cid == doc.end() || !cid->is_string()) co_return base::fail("missing 'cid' in upload response");
  const std::string id = cid->get<std::string>();
  kBlobLog.log(base::LogLevel::info, {{"cid", id.substr(0, 8)}, {"bytes", std::to_string(data.size())}},
               "DELIVER payload offloaded to aggregator blob store");
  co_return std::string(kAggregatorBlobScheme) + id;
}

// The uri is taken by value so that the coroutine owns it while suspended.
asio::awaitable<base::Result<base::Bytes>> AggregatorBlobDelivery::download(std::string uri) const {
  if (!handles(uri)) co_return base::fail("uri does not start with agg://");
  const std::string cid = uri.substr(kAggregatorBlobScheme.size());
  if (!is_content_id(cid)) co_return base::fail("invalid cid in agg:// uri");
  http::Request req{
      .method = http::Method::get,
      .url = base_url_ + "/blobs/" + cid,
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kBlobRequestTimeout),
      .max_body = kMaxBlobDownload,
      .policy = http::address_policy(http::AddressRules::blobs),
      .read_error_body = false,
  };
  auto res = co_await client_->send(std::move(req));
  if (!res) co_return base::fail("blob download request failed", std::move(res.error()));
  // The error body was not requested, so the message is built from the status and the id alone.
  if (!res->ok()) co_return base::fail("aggregator returned " + status_text(res->status) + " for GET /blobs/" + cid);
  co_return base::Bytes(res->body.begin(), res->body.end());
}

}  // namespace services
