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
//   AppWebhook webhook(ex, client, config);
//   webhook.post(env);   // nothing without a URL or when the filter leaves the type out
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/config.hpp"
#include "http/client.hpp"
#include "http/detached_sender.hpp"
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

// The posts themselves: each a detached request, bounded in what is in
// flight and waiting; a failed one or an answer outside 2xx is logged.
class AppWebhook {
 public:
  // `config` must outlive the webhook.
  AppWebhook(boost::asio::any_io_executor ex, std::shared_ptr<const http::Client> client,
             const config::Config& config);

  void post(const protocol::Envelope& env);

 private:
  const config::Config& config_;
  WebhookTypes types_;
  std::shared_ptr<http::DetachedSender> posts_;
};

}  // namespace node
