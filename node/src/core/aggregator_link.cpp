#include "core/aggregator_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>

#include "core/agent_search.hpp"
#include "core/aggregator_client.hpp"
#include "core/aggregator_records.hpp"
#include "core/node_log.hpp"
#include "services/aggregator_blob_delivery.hpp"

namespace node {

namespace asio = boost::asio;

AggregatorLink::AggregatorLink(asio::any_io_executor ex, const config::Config& config,
                               const protocol::AgentId& agent_id, const protocol::ed25519::SigningKey& key,
                               std::shared_ptr<const http::Client> client, api::ApiState api)
    : ex_(ex),
      config_(config),
      agent_id_(agent_id),
      key_(key),
      client_(std::move(client)),
      api_(std::move(api)),
      pushes_(http::DetachedSender::create(ex_, client_, {.what = "Aggregator push", .log = &kLog})) {}

asio::awaitable<void> AggregatorLink::check_url(std::shared_ptr<http::Resolver> resolver) {
  url_ = co_await validated_aggregator_url(config_.aggregator_url, std::move(resolver));
  // Large DELIVER contents go to the aggregator's blob store; without a
  // usable aggregator they travel inline. The API is not served yet, so
  // nothing reads the field while it is set.
  if (url_) {
    api_->file_delivery = std::make_shared<const services::AggregatorBlobDelivery>(*url_, api_->signing_key, client_);
  }
}

void AggregatorLink::push(std::string record_json) {
  if (!url_) return;
  pushes_->send(record_push_request(*url_, config_.aggregator_secret, std::move(record_json)),
                [](base::Result<http::Response> answer) {
                  // Whatever the status, the record has been delivered or refused
                  // by the aggregator; only a failed exchange is worth a line.
                  if (!answer) kLog.warn("Aggregator push failed: {}", answer.error().to_string());
                });
}

void AggregatorLink::start_hosting_heartbeat() {
  if (!url_) {
    kLog.warn("--hosting set but no --aggregator-url configured; hosting registration heartbeat disabled.");
    return;
  }
  HostingHeartbeat hb;
  hb.base = *url_;
  hb.secret = config_.aggregator_secret;
  hb.node_id = hex(agent_id_);
  hb.name = config_.agent_name;
  hb.api_url = config_.public_api_url.value_or("");
  hb.fee_bps = config_.hosting_fee_bps;
  hb.key = std::make_shared<const protocol::ed25519::SigningKey>(key_);
  asio::co_spawn(ex_, run_hosting_heartbeat(std::move(hb), client_), asio::detached);
  kLog.info("Hosting mode enabled — advertising to aggregator at {}", http::loggable_url(*url_));
}

asio::awaitable<void> AggregatorLink::exchange_at_start(uint64_t slot) {
  if (!url_) co_return;
  const std::string id = hex(agent_id_);
  const push_notary::Access& access = start_up_access_;
  if (config_.fcm_token) {
    auto st = co_await push_notary::register_fcm_token(*url_, id, *config_.fcm_token, key_, client_, access);
    if (st) {
      kLog.info("FCM token registered with aggregator.");
    } else {
      kLog.warn("FCM token registration failed: {}", st.error().to_string());
    }
  }
  if (auto st = co_await push_notary::set_sleep_mode(*url_, id, false, key_, client_, access); !st) {
    kLog.warn("Wake notification to aggregator failed: {}", st.error().to_string());
  }
  auto held = co_await push_notary::pull_pending_messages(*url_, id, key_, client_, access);
  if (!held) {
    kLog.warn("Failed to pull pending messages: {}", held.error().to_string());
    co_return;
  }
  if (held->empty()) co_return;
  kLog.info("{} pending message(s) retrieved from aggregator while sleeping.", held->size());
  for (const auto& m : *held) {
    kLog.info("Pending [{}] from {} — {}", m.msg_type, m.from, m.id);
    auto env = push_notary::open_held_message(m, agent_id_);
    if (!env) {
      const auto& e = env.error();
      // A decode failure's line names the stage and gives the decoder's words.
      const std::string& decoder = e.cause() ? e.cause()->message() : e.message();
      if (e.kind() == push_notary::Errc::held_base64) {
        kLog.warn("Pending message base64 decode failed ({}): {}", m.id, decoder);
      } else if (e.kind() == push_notary::Errc::held_cbor) {
        kLog.warn("Pending message CBOR decode failed ({}): {}", m.id, decoder);
      } else {
        kLog.warn("Pending message skipped ({}): {}", m.id, e.message());
      }
      continue;
    }
    api_.push_inbound(*env, slot);
  }
}

void AggregatorLink::start_agent_search(const protocol::Envelope& discover) {
  if (!url_) return;
  auto doc = aggregator_record::read_json_payload(discover.payload);
  if (!doc) return;
  std::string query;
  if (doc->is_object()) {
    if (auto it = doc->find("query"); it != doc->end() && it->is_string()) query = it->get<std::string>();
  }
  if (query.empty()) return;
  if (agent_searches_->load() >= kMaxAgentSearches) {
    kLog.debug("DISCOVER: {} searches already running; query={} not searched", kMaxAgentSearches, query);
    return;
  }
  AgentSearch search{agent_search_url(*url_, query), std::move(query), agent_id_, discover.sender,
                     discover.conversation_id};
  // Its own task: a slow aggregator never holds up the loop.
  agent_searches_->fetch_add(1);
  asio::co_spawn(ex_, run_agent_search(std::move(search), client_, api_),
                 [running = agent_searches_](std::exception_ptr) { running->fetch_sub(1); });
}

}  // namespace node
