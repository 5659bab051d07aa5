#include "core/aggregator_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "core/node_log.hpp"
#include "http/address_policy.hpp"

namespace node {

namespace asio = boost::asio;

std::string aggregator_endpoint(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

std::string signature_header(const protocol::ed25519::SigningKey& key, base::ByteView bytes) {
  auto sig = key.sign(bytes);
  return base::to_hex(sig);
}

http::Request record_push_request(std::string_view base, const std::optional<std::string>& secret,
                                  std::string record) {
  http::Request r;
  r.method = http::Method::post;
  r.url = aggregator_endpoint(base, "/ingest/envelope");
  if (secret) r.headers.emplace_back("Authorization", "Bearer " + *secret);
  r.body = std::move(record);
  r.content_type = std::string(http::kJson);
  r.timeout = kAggregatorTimeout;
  r.discard_body = true;
  r.policy = http::address_policy(http::AddressRules::aggregator);
  return r;
}

base::Result<std::string> heartbeat_body(const HostingHeartbeat& hb) {
  nlohmann::json body;
  body["api_url"] = hb.api_url;
  body["fee_bps"] = hb.fee_bps;
  body["name"] = hb.name;
  body["node_id"] = hb.node_id;
  try {
    return body.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::fail(e.what());
  }
}

http::Request heartbeat_request(const HostingHeartbeat& hb, std::string body) {
  http::Request r;
  r.method = http::Method::post;
  r.url = aggregator_endpoint(hb.base, "/hosting/register");
  r.headers.emplace_back("X-Signature", signature_header(*hb.key, base::as_bytes(body)));
  if (hb.secret) r.headers.emplace_back("Authorization", "Bearer " + *hb.secret);
  r.body = std::move(body);
  r.timeout = hb.timeout;
  r.discard_body = true;
  r.policy = http::address_policy(http::AddressRules::aggregator);
  return r;
}

asio::awaitable<void> run_hosting_heartbeat(HostingHeartbeat hb, std::shared_ptr<const http::Client> client) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto body = heartbeat_body(hb);
    if (!body) {
      kLog.error("Failed to serialize hosting heartbeat body: {}", body.error().message());
      co_return;
    }
    auto request = heartbeat_request(hb, std::move(*body));
    auto answer = co_await client->send(std::move(request));
    if (!answer) kLog.warn("Hosting registration heartbeat failed: {}", answer.error().to_string());
    pause.expires_after(hb.interval);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace node
