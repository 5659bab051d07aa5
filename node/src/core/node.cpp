#include "core/node.hpp"

#include <algorithm>

#include "api/admin_exempt_file.hpp"
#include "core/agent_search.hpp"
#include "core/node_log.hpp"
#include "services/aggregator_blob_delivery.hpp"
#include "services/mpp.hpp"
#include "solana/public_key.hpp"

namespace node {

namespace asio = boost::asio;

namespace {

// The pay-gate's terms when it is switched on with a valid operator wallet;
// otherwise none, with a warning when it was asked for.
std::shared_ptr<const services::mpp::MppGateConfig> mpp_gate_from(const config::Config& c) {
  if (!c.mpp_enabled) return nullptr;
  if (!c.mpp_recipient) {
    kLog.warn("MPP: --mpp-enabled set but --mpp-recipient not provided. Gate disabled.");
    return nullptr;
  }
  auto wallet = solana::PublicKey::from_base58(*c.mpp_recipient);
  if (!wallet) {
    kLog.warn("MPP: invalid --mpp-recipient pubkey '{}': {}", *c.mpp_recipient, wallet.error().message());
    return nullptr;
  }
  auto config = services::mpp::gate_config(*wallet, c.mpp_fee_micro_usdc(), c.rpc_url);
  kLog.info("MPP gate enabled: recipient_ata={} daily_fee={} micro-USDC", config.recipient.to_base58(), config.amount);
  return std::make_shared<const services::mpp::MppGateConfig>(config);
}

// The configuration as the node and the API read it from here on.
std::shared_ptr<const config::Config> settle(config::Config c, const AgentId& agent_id) {
  c.drop_unset_values();
  if (c.agent_name.empty()) c.agent_name = hex(agent_id).substr(0, 8);
  if (c.log_dir.empty()) c.log_dir = ".";
  return std::make_shared<const config::Config>(std::move(c));
}

// The start-up lines that say what the configuration switched on.
void log_configuration(const config::Config& c) {
  if (c.registry_8004_disabled) {
    kLog.warn(
        "Running in dev mode (--registry-8004-disabled). Identity checks delegated to aggregator in dev mode — all "
        "agents allowed.");
  } else {
    kLog.info("Identity verification delegated to aggregator at {}.",
              c.aggregator_url ? http::loggable_url(*c.aggregator_url) : "(no aggregator URL configured)");
  }
  if (c.kora_enabled()) {
    kLog.info("Kora paymaster enabled — on-chain transactions use gasless USDC path.");
  } else {
    kLog.info("No --kora-url set — on-chain transactions require SOL for gas.");
  }
  if (c.app_webhook_url) {
    if (c.app_webhook_types.empty()) {
      kLog.info("App webhook: {} (all msg types)", http::loggable_url(*c.app_webhook_url));
    } else {
      std::string joined;
      for (const auto& t : c.app_webhook_types) {
        if (!joined.empty()) joined += ",";
        std::string up = t;
        std::transform(up.begin(), up.end(), up.begin(), [](unsigned char ch) { return std::toupper(ch); });
        joined += up;
      }
      kLog.info("App webhook: {} (filter: {})", http::loggable_url(*c.app_webhook_url), joined);
    }
  }
}

}  // namespace

PellumNode::PellumNode(asio::any_io_executor ex, config::Config config, identity::AgentIdentity identity,
                       std::vector<p2p::Multiaddr> bootstrap_peers, NodeServices services)
    : ex_(ex),
      config_(settle(std::move(config), identity.agent_id)),
      identity_(std::move(identity)),
      envelope_logger_(config_->log_dir, batch::current_epoch()),
      batch_(envelope_logger_.epoch(), 0),
      bootstrap_peers_(std::move(bootstrap_peers)),
      // Receivers refuse nonces at or below the last one they saw from us, so
      // a counter restarting low would have every peer that knew this node
      // drop its envelopes for as long as the previous run lasted. Starting
      // from the clock keeps each run above the last.
      nonce_counter_(batch::now_micros()),
      current_epoch_(envelope_logger_.epoch()),
      rng_(std::random_device{}()) {
  const config::Config& c = *config_;
  auto mint = c.usdc_mint_pubkey();
  usdc_mint_set_ = mint && mint->has_value();
  http_client_ = std::make_shared<const http::Client>(ex_);
  aggregator_pushes_ = http::DetachedSender::create(ex_, http_client_, {.what = "Aggregator push", .log = &kLog});
  webhook_posts_ = http::DetachedSender::create(ex_, http_client_, {.what = "App webhook POST", .log = &kLog});
  webhook_types_ = WebhookTypes(c.app_webhook_types);

  // Exempt agents: the persisted file first, then the configured ones.
  exempt_set_ = std::make_shared<api::ExemptAgents>();
  api::load_exempt_agents(c.log_dir / api::kExemptAgentsFile, exempt_set_->ids, kLog);
  api::add_configured_exempt_agents(c.exempt_agents, exempt_set_->ids, kLog);

  api::ApiStateOptions opts;
  opts.config = config_;
  opts.agent_id = identity_.agent_id;
  opts.http_client = http_client_;
  opts.signing_key = std::make_shared<const protocol::ed25519::SigningKey>(identity_.signing_key);
  opts.exempt_agents = exempt_set_;
  opts.mpp_gate = mpp_gate_from(c);
  opts.task_log = std::move(services.task_log);
  parts_ = std::make_unique<api::ApiStateParts>(api::ApiState::create(ex_, std::move(opts)));
  // A history file that does not load leaves the history empty; the store
  // keeps that file aside rather than writing over it.
  const auto history = c.log_dir / "portfolio_history.json";
  if (auto st = parts_->state.load_portfolio_history(history); !st) {
    kLog.warn("Portfolio history {} not loaded, starting empty: {}", history.string(), st.error().to_string());
  }
  log_configuration(c);
}

PellumNode::~PellumNode() = default;

boost::asio::awaitable<void> PellumNode::check_aggregator_url(std::shared_ptr<http::Resolver> resolver) {
  aggregator_url_ = co_await validated_aggregator_url(config_->aggregator_url, std::move(resolver));
  // Large DELIVER contents go to the aggregator's blob store; without a
  // usable aggregator they travel inline. The API is not served yet, so
  // nothing reads the field while it is set.
  if (aggregator_url_) {
    api()->file_delivery = std::make_shared<const services::AggregatorBlobDelivery>(
        *aggregator_url_, api()->signing_key, http_client_);
  }
}

void PellumNode::set_current_slot(uint64_t slot) {
  current_slot_ = slot;
  api().set_current_slot(slot);
}

void PellumNode::request_stop() {
  stop_requested_ = true;
  if (wake_) wake_();
}

}  // namespace node
