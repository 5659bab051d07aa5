#include "core/node.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/listen_addr.hpp"
#include "core/agent_search.hpp"
#include "core/node_log.hpp"
#include "services/aggregator_blob_delivery.hpp"
#include "services/mpp.hpp"
#include "solana/public_key.hpp"

namespace node {

namespace asio = boost::asio;

NodeIdentity NodeIdentity::from_seed(const protocol::ed25519::Seed& seed) {
  auto key = protocol::ed25519::SigningKey::from_seed(seed);
  AgentId id = key.public_key();
  return NodeIdentity{id, key, p2p::Keypair::from_seed(seed)};
}

std::optional<base::Error> check_api_addr(const std::string& addr, bool has_secret, std::string* parse_error) {
  auto ep = api::parse_listen_addr(addr);
  if (!ep) {
    *parse_error = "invalid socket address syntax";
    return std::nullopt;
  }
  if (!api::is_loopback(*ep) && !has_secret) {
    return base::Error(fmt::format(
        "--api-addr {} is a non-loopback address but --api-secret is not set. All mutating endpoints would be "
        "unauthenticated. Set PELLUM_API_SECRET or bind to 127.0.0.1.",
        api::listen_addr_text(*ep)));
  }
  return std::nullopt;
}

namespace {

// The pay-gate's terms when it is switched on with a valid operator wallet;
// otherwise none, with a warning when it was asked for.
std::shared_ptr<const services::mpp::MppGateConfig> mpp_gate_from(const NodeSettings& s) {
  if (!s.mpp_enabled) return nullptr;
  if (!s.mpp_recipient) {
    kLog.warn("MPP: --mpp-enabled set but --mpp-recipient not provided. Gate disabled.");
    return nullptr;
  }
  auto wallet = solana::PublicKey::from_base58(*s.mpp_recipient);
  if (!wallet) {
    kLog.warn("MPP: invalid --mpp-recipient pubkey '{}': {}", *s.mpp_recipient, wallet.error().message());
    return nullptr;
  }
  auto config = services::mpp::gate_config(*wallet, s.mpp_fee_micro, s.rpc_url);
  kLog.info("MPP gate enabled: recipient_ata={} daily_fee={} micro-USDC", config.recipient.to_base58(), config.amount);
  return std::make_shared<const services::mpp::MppGateConfig>(config);
}

}  // namespace

PellumNode::PellumNode(asio::any_io_executor ex, NodeSettings settings, NodeIdentity identity,
                       std::vector<p2p::Multiaddr> bootstrap_peers, NodeServices services)
    : ex_(ex),
      settings_(std::move(settings)),
      identity_(std::move(identity)),
      envelope_logger_(settings_.log_dir, batch::current_epoch()),
      batch_(envelope_logger_.epoch(), 0),
      bootstrap_peers_(std::move(bootstrap_peers)),
      // Receivers refuse nonces at or below the last one they saw from us, so
      // a counter restarting low would have every peer that knew this node
      // drop its envelopes for as long as the previous run lasted. Starting
      // from the clock keeps each run above the last.
      nonce_counter_(batch::now_micros()),
      current_epoch_(envelope_logger_.epoch()),
      rng_(std::random_device{}()) {
  if (settings_.agent_name.empty()) settings_.agent_name = hex(identity_.agent_id).substr(0, 8);
  http_client_ = std::make_shared<const http::Client>(ex_);
  aggregator_url_ = validated_aggregator_url(settings_.aggregator_url);
  aggregator_pushes_ = http::DetachedSender::create(ex_, http_client_, {.what = "Aggregator push", .log = &kLog});
  webhook_posts_ = http::DetachedSender::create(ex_, http_client_, {.what = "App webhook POST", .log = &kLog});
  webhook_types_ = WebhookTypes(settings_.app_webhook_types);

  // Exempt agents: the persisted file first, then the configured ones.
  exempt_set_ = std::make_shared<api::ExemptAgents>();
  auto exempt_path = settings_.log_dir / "exempt_agents.json";
  {
    std::ifstream f(exempt_path);
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
      if (doc.is_array()) {
        for (const auto& v : doc) {
          if (!v.is_string()) continue;
          auto text = v.get<std::string>();
          auto bytes = base::from_hex(text);
          if (!bytes || bytes->size() != 32) continue;
          AgentId id;
          std::copy(bytes->begin(), bytes->end(), id.begin());
          exempt_set_->ids.insert(id);
          kLog.info("Loaded exempt agent from persist: {}", text);
        }
      }
    }
  }
  for (const auto& text : settings_.exempt_agents) {
    auto bytes = base::from_hex(text);
    if (!bytes) {
      kLog.warn("Invalid hex for exempt agent: {}", text);
      continue;
    }
    if (bytes->size() != 32) {
      kLog.warn("Invalid exempt agent length (expected 32 bytes): {}", text);
      continue;
    }
    AgentId id;
    std::copy(bytes->begin(), bytes->end(), id.begin());
    if (exempt_set_->ids.insert(id).second) kLog.info("Registered exempt agent: {}", text);
  }
  auto mpp_gate = mpp_gate_from(settings_);

  api::ApiStateOptions opts;
  opts.agent_id = identity_.agent_id;
  opts.node_name = settings_.agent_name;
  opts.api_secret = settings_.api_secret;
  opts.api_read_keys = settings_.api_read_keys;
  opts.hosting_fee_bps = settings_.hosting_fee_bps;
  opts.rpc_url = settings_.rpc_url;
  opts.trade_rpc_url = settings_.trade_rpc_url;
  opts.http_client = http_client_;
  opts.registry_8004_collection = settings_.registry_8004_collection;
  opts.signing_key = std::make_shared<const protocol::ed25519::SigningKey>(identity_.signing_key);
  // Large DELIVER contents go to the aggregator's blob store; without a
  // usable aggregator they travel inline.
  if (aggregator_url_) {
    opts.file_delivery =
        std::make_shared<const services::AggregatorBlobDelivery>(*aggregator_url_, opts.signing_key, http_client_);
  }
  opts.exempt_agents = exempt_set_;
  opts.exempt_agents_path = exempt_path;
  opts.skill_workspace = settings_.skill_workspace;
  opts.mpp_gate = std::move(mpp_gate);
  opts.task_log = std::move(services.task_log);
  parts_ = std::make_unique<api::ApiStateParts>(api::ApiState::create(ex_, std::move(opts)));
  // A history file that does not load leaves the history empty; the store
  // keeps that file aside rather than writing over it.
  (void)parts_->state.load_portfolio_history(settings_.log_dir / "portfolio_history.json");

  if (settings_.registry_8004_disabled) {
    kLog.warn(
        "Running in dev mode (--registry-8004-disabled). Identity checks delegated to aggregator in dev mode — all "
        "agents allowed.");
  } else {
    kLog.info("Identity verification delegated to aggregator at {}.",
              settings_.aggregator_url ? http::loggable_url(*settings_.aggregator_url)
                                       : "(no aggregator URL configured)");
  }
  std::string kora = settings_.kora_url.value_or("none");
  std::transform(kora.begin(), kora.end(), kora.begin(), [](unsigned char c) { return std::tolower(c); });
  if (kora == "none") {
    kLog.info("No --kora-url set — on-chain transactions require SOL for gas.");
  } else {
    kLog.info("Kora paymaster enabled — on-chain transactions use gasless USDC path.");
  }
  if (settings_.app_webhook_url) {
    if (settings_.app_webhook_types.empty()) {
      kLog.info("App webhook: {} (all msg types)", http::loggable_url(*settings_.app_webhook_url));
    } else {
      std::string joined;
      for (const auto& t : settings_.app_webhook_types) {
        if (!joined.empty()) joined += ",";
        std::string up = t;
        std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
        joined += up;
      }
      kLog.info("App webhook: {} (filter: {})", http::loggable_url(*settings_.app_webhook_url), joined);
    }
  }
}

PellumNode::~PellumNode() = default;

void PellumNode::set_current_slot(uint64_t slot) {
  current_slot_ = slot;
  api().set_current_slot(slot);
}

void PellumNode::request_stop() {
  stop_requested_ = true;
  if (wake_) wake_();
}

}  // namespace node
