#include "core/app_webhook.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "core/node_log.hpp"

namespace node {

namespace {

// A webhook that takes the connection and never answers holds one POST for
// this long, not for ever.
constexpr std::chrono::milliseconds kWebhookTimeout{10000};

}  // namespace

WebhookTypes::WebhookTypes(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    if (!e.empty()) names_.insert(base::ascii_upper(e));
  }
}

bool WebhookTypes::selects(protocol::MsgType type) const {
  if (names_.empty()) return true;
  return names_.contains(base::ascii_upper(protocol::debug_name(type))) ||
         names_.contains(std::string(protocol::display_name(type)));
}

std::string webhook_body(const protocol::Envelope& env) {
  nlohmann::json body;
  body["conversation_id"] = hex(env.conversation_id);
  body["msg_type"] = protocol::debug_name(env.msg_type);
  body["nonce"] = env.nonce;
  body["payload_b64"] = base::base64::encode(env.payload);
  body["recipient"] = hex(env.recipient);
  body["sender"] = hex(env.sender);
  body["slot"] = env.slot;
  body["timestamp"] = env.timestamp;
  return body.dump();
}

http::Request webhook_request(std::string url, const std::optional<std::string>& secret, std::string body) {
  http::Request r;
  r.method = http::Method::post;
  r.url = std::move(url);
  if (secret) r.headers.emplace_back("Authorization", "Bearer " + *secret);
  r.body = std::move(body);
  r.content_type = std::string(http::kJson);
  r.timeout = kWebhookTimeout;
  r.discard_body = true;
  return r;
}

AppWebhook::AppWebhook(boost::asio::any_io_executor ex, std::shared_ptr<const http::Client> client,
                       const config::Config& config)
    : config_(config),
      types_(config.app_webhook_types),
      posts_(http::DetachedSender::create(std::move(ex), std::move(client),
                                          {.what = "App webhook POST", .log = &kLog})) {}

void AppWebhook::post(const protocol::Envelope& env) {
  if (!config_.app_webhook_url || !types_.selects(env.msg_type)) return;
  std::string_view type = protocol::debug_name(env.msg_type);
  posts_->send(webhook_request(*config_.app_webhook_url, config_.app_webhook_secret, webhook_body(env)),
               [type](base::Result<http::Response> answer) {
                 if (!answer) {
                   kLog.warn("App webhook POST failed: {}", answer.error().to_string());
                 } else if (!answer->ok()) {
                   kLog.warn("App webhook returned HTTP {} for {} envelope", answer->status_text(), type);
                 }
               });
}

}  // namespace node
