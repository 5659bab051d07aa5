// The app webhook: every inbound envelope that passed the checks, as one
// JSON POST to the agent application's own URL, for applications that
// would rather take HTTP requests than hold the inbox stream open.
//
// The body's keys come out in alphabetical order:
//   {"conversation_id","msg_type" (CamelCase, "NotarizeBid"),"nonce",
//    "payload_b64","recipient","sender","slot","timestamp"}
// with the envelope's own slot and timestamp. The type filter holds the
// configured names upper-cased; an envelope goes out when the filter is
// empty or names its type, CamelCase ("NotarizeBid", any case) or as shown
// in logs ("NOTARIZE_BID").
//
//   WebhookTypes types(config.app_webhook_types);
//   if (types.selects(env.msg_type)) posts->send(webhook_request(url, secret, webhook_body(env)), ...);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "http/client.hpp"
#include "protocol/envelope.hpp"

namespace node {

class WebhookTypes {
 public:
  WebhookTypes() = default;
  explicit WebhookTypes(const std::vector<std::string>& entries);

  bool empty() const { return names_.empty(); }
  bool selects(protocol::MsgType type) const;

 private:
  std::unordered_set<std::string> names_;
};

std::string webhook_body(const protocol::Envelope& env);

// The POST of `body` to the configured URL, used as it stands (the
// operator's own application, often on this machine), bearer when a secret
// is set, within the webhook's time limit.
http::Request webhook_request(std::string url, const std::optional<std::string>& secret, std::string body);

}  // namespace node
