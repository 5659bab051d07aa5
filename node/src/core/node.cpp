#include "core/node.hpp"

#include <algorithm>
#include <iterator>

#include "api/admin_exempt_file.hpp"
#include "base/text.hpp"
#include "core/batch_rebuild.hpp"
#include "core/gate.hpp"
#include "core/node_log.hpp"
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
  // Parsing gives each bound at least 1; a configuration built in code that
  // leaves one at 0 leaves the log unbounded there.
  for (uint64_t* bound : {&c.log_day_max, &c.log_sender_share, &c.log_peer_share, &c.log_address_share}) {
    if (*bound == 0) *bound = LogShareLimits::kNone;
  }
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
        joined += base::ascii_upper(t);
      }
      kLog.info("App webhook: {} (filter: {})", http::loggable_url(*c.app_webhook_url), joined);
    }
  }
}

// Whether the configured USDC mint decodes: the hourly inactivity check runs
// only with one.
bool usdc_mint_set(const config::Config& c) {
  auto mint = c.usdc_mint_pubkey();
  return mint && mint->has_value();
}

// The API state and the receivers of its node-bound queues, with the exempt
// agents (the persisted file first, then the configured ones).
std::unique_ptr<api::ApiStateParts> open_api_state(const asio::any_io_executor& ex,
                                                   std::shared_ptr<const config::Config> config,
                                                   const AgentId& agent_id, const protocol::ed25519::SigningKey& key,
                                                   std::shared_ptr<const http::Client> client, NodeServices services) {
  const config::Config& c = *config;
  auto exempt = std::make_shared<api::ExemptAgents>();
  api::load_exempt_agents(c.log_dir / api::kExemptAgentsFile, exempt->ids, kLog);
  api::add_configured_exempt_agents(c.exempt_agents, exempt->ids, kLog);

  api::ApiStateOptions opts;
  opts.config = std::move(config);
  opts.agent_id = agent_id;
  opts.http_client = std::move(client);
  opts.signing_key = std::make_shared<const protocol::ed25519::SigningKey>(key);
  opts.exempt_agents = std::move(exempt);
  opts.mpp_gate = mpp_gate_from(c);
  opts.task_log = std::move(services.task_log);
  return std::make_unique<api::ApiStateParts>(api::ApiState::create(ex, std::move(opts)));
}

// The day's envelope log read back at start. A torn record at its end (a
// crash or a full disk during a write) is cut off, so that what the node
// writes from now on can be read; the bytes cut go to a copy beside the log
// first, since a length damaged near the end looks the same. A file damaged
// anywhere else is set aside whole and the day goes on in a fresh one. The
// nonces of what the node took before it stopped are marked again, from
// whole records in the bytes moved out too, and from the day before as well
// when the replay horizon reaches back past midnight, so that nothing is
// taken twice when peers answer its gossip requests with envelopes it had
// already. The day's batch account is rebuilt from the records that stay,
// so that it describes the day its root covers.
void recover_envelope_log(EnvelopeLogger& log, PeerStateMap& peers, BatchAccumulator& batch, const AgentId& self) {
  const std::string path = log.file_path().string();
  const uint64_t horizon = gate::replay_horizon(batch::now_micros());
  std::vector<LoggedEnvelope> taken;
  if (const uint64_t day = batch::epoch_of(horizon); day < log.epoch()) {
    auto before = log.recent_of(day, horizon);
    if (before) {
      taken = std::move(*before);
    } else {
      kLog.warn("Envelope log of epoch {} not read back for nonce marks: {}", day, before.error().to_string());
    }
  }
  BatchAccumulator day_account(batch.epoch, batch.slot_start);
  BatchRebuild rebuild(day_account, self);
  auto found = log.recover(horizon, [&](const LoggedEnvelope& r) { rebuild.add(r); });
  if (!found) {
    kLog.warn("Envelope log {} not read back at start: {}", path, found.error().to_string());
  } else if (found->cut_failed) {
    kLog.error(
        "Envelope log {} ended in a torn record, and copying its last bytes out failed ({}): set aside whole as {} "
        "instead; the epoch goes on in a fresh {} and its batch root covers only that; {} whole records read in "
        "the file set aside for nonce marks",
        path, found->cut_failed->to_string(), found->set_aside->string(), path, found->moved_records);
  } else if (found->set_aside) {
    kLog.error(
        "Envelope log {} is damaged from byte {} on: set aside whole as {}; the epoch goes on in a fresh {} and its "
        "batch root covers only that; {} whole records read in the file set aside, past the damage too, for nonce "
        "marks",
        path, found->damaged_at, found->set_aside->string(), path, found->moved_records);
  } else if (found->cut_bytes > 0) {
    kLog.warn(
        "Envelope log {} ended in a torn record: cut {} bytes, kept {} bytes of {} whole records; the {} bytes cut "
        "moved to {} ({} whole records read in them for nonce marks)",
        path, found->cut_bytes, found->kept_bytes, found->records, found->cut_bytes, found->cut_to->string(),
        found->moved_records);
  }
  // Only a file read back whole stands for the day; a failed read leaves the
  // account as it was.
  if (found) {
    batch = std::move(day_account);
    if (rebuild.records() > 0)
      kLog.info("Epoch {} account rebuilt from the envelope log: {} records", batch.epoch, rebuild.records());
  }
  if (found) std::move(found->recent.begin(), found->recent.end(), std::back_inserter(taken));
  if (taken.empty() && !(found && found->found)) return;
  auto marks = gate::restore_marks(peers, self, taken);
  kLog.info("Nonce marks restored from the envelope log: {} envelopes of {} senders ({})", marks.envelopes,
            marks.senders, path);
}

// The nonce marks of envelopes taken whose records the log's bounds left
// out: the log cannot give them back, so they are kept beside it and marked
// again here, back to the same horizon.
void restore_unlogged_marks(EnvelopeLogger& log, PeerStateMap& peers) {
  auto back = log.unlogged().recover(gate::replay_horizon(batch::now_micros()));
  if (!back) {
    kLog.warn("Nonce marks of unlogged envelopes not read back: {}", back.error().to_string());
    return;
  }
  if (back->empty()) return;
  auto marks = gate::restore_unlogged_marks(peers, *back);
  kLog.info("Nonce marks restored of envelopes taken but not logged: {} envelopes of {} senders ({})",
            marks.envelopes, marks.senders, log.unlogged().file_path().string());
}

}  // namespace

PellumNode::PellumNode(asio::any_io_executor ex, config::Config config, identity::AgentIdentity identity,
                       std::vector<p2p::Multiaddr> bootstrap_peers, NodeServices services)
    : ex_(ex),
      config_(settle(std::move(config), identity.agent_id)),
      usdc_mint_set_(usdc_mint_set(*config_)),
      identity_(std::move(identity)),
      http_client_(std::make_shared<const http::Client>(ex_)),
      parts_(open_api_state(ex_, config_, identity_.agent_id, identity_.signing_key, http_client_,
                            std::move(services))),
      bootstrap_peers_(std::move(bootstrap_peers)),
      envelope_logger_(config_->log_dir, batch::current_epoch(),
                       LogShareLimits{config_->log_day_max, config_->log_sender_share, config_->log_peer_share,
                                      config_->log_address_share, config_->log_free_floor}),
      batch_(envelope_logger_.epoch(), 0),
      aggregator_(ex_, *config_, identity_.agent_id, identity_.signing_key, http_client_, parts_->state),
      webhook_(ex_, http_client_, *config_),
      epochs_({identity_.agent_id, current_slot_, envelope_logger_, batch_, reputation_, aggregator_, parts_->state},
              envelope_logger_.epoch()),
      outbound_({identity_.agent_id, identity_.signing_key, *config_, current_slot_, peer_states_, notary_candidates_,
                 envelope_logger_, batch_, aggregator_}),
      inbound_({identity_.agent_id, *config_, current_slot_, epochs_, peer_states_, reputation_, envelope_logger_,
                batch_, notary_candidates_, parts_->state, webhook_, aggregator_, outbound_}),
      rng_(std::random_device{}()) {
  // A history file that does not load leaves the history empty; the store
  // keeps that file aside rather than writing over it.
  const auto history = config_->log_dir / "portfolio_history.json";
  if (auto st = parts_->state.load_portfolio_history(history); !st) {
    kLog.warn("Portfolio history {} not loaded, starting empty: {}", history.string(), st.error().to_string());
  }
  recover_envelope_log(envelope_logger_, peer_states_, batch_, identity_.agent_id);
  restore_unlogged_marks(envelope_logger_, peer_states_);
  log_configuration(*config_);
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
