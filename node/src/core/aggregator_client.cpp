#include "core/aggregator_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "core/node.hpp"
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

void PellumNode::start_hosting_heartbeat() {
  if (!aggregator_url_) {
    kLog.warn("--hosting set but no --aggregator-url configured; hosting registration heartbeat disabled.");
    return;
  }
  HostingHeartbeat hb;
  hb.base = *aggregator_url_;
  hb.secret = config_->aggregator_secret;
  hb.node_id = hex(identity_.agent_id);
  hb.name = config_->agent_name;
  hb.api_url = config_->public_api_url.value_or("");
  hb.fee_bps = config_->hosting_fee_bps;
  hb.key = std::make_shared<const protocol::ed25519::SigningKey>(identity_.signing_key);
  asio::co_spawn(ex_, run_hosting_heartbeat(std::move(hb), http_client_), asio::detached);
  kLog.info("Hosting mode enabled — advertising to aggregator at {}", http::loggable_url(*aggregator_url_));
}

void PellumNode::push_to_aggregator(std::string record_json) {
  if (!aggregator_url_) return;
  aggregator_pushes_->send(record_push_request(*aggregator_url_, config_->aggregator_secret, std::move(record_json)),
                           [](base::Result<http::Response> answer) {
                             // Whatever the status, the record has been delivered or refused
                             // by the aggregator; only a failed exchange is worth a line.
                             if (!answer) kLog.warn("Aggregator push failed: {}", answer.error().to_string());
                           });
}

}  // namespace node
