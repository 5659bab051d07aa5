#include "core/node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/log.hpp"
#include "core/agent_search.hpp"
#include "core/gate.hpp"
#include "p2p/event_queue.hpp"
#include "protocol/payload.hpp"

namespace node {

namespace asio = boost::asio;
using protocol::Envelope;
using protocol::MsgType;

namespace {

inline const base::Logger kLog{"pellum_node::node"};

template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
  return base::to_hex(base::ByteView(a.data(), a.size()));
}

// An id for a log line, written as lowercase hex only when the line is
// formatted: most lines of the message path are debug lines that are off.
template <size_t N>
struct HexOf {
  const std::array<uint8_t, N>& bytes;
};
template <size_t N>
HexOf<N> hex_of(const std::array<uint8_t, N>& a) {
  return HexOf<N>{a};
}

}  // namespace
}  // namespace node

template <size_t N>
struct fmt::formatter<node::HexOf<N>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const node::HexOf<N>& h, fmt::format_context& ctx) const {
    static constexpr char kDigits[] = "0123456789abcdef";
    char text[2 * N];
    for (size_t i = 0; i < N; ++i) {
      text[2 * i] = kDigits[h.bytes[i] >> 4];
      text[2 * i + 1] = kDigits[h.bytes[i] & 0xf];
    }
    return std::copy(text, text + 2 * N, ctx.out());
  }
};

namespace node {
namespace {

// The gossip topic of a type that travels by gossip; BROADCAST's depends on
// its payload and is chosen by the caller.
std::optional<std::string_view> fixed_topic(MsgType t) {
  switch (t) {
    case MsgType::ADVERTISE:
    case MsgType::DISCOVER:
    case MsgType::BEACON:
    case MsgType::BOUNTY:
      return network::kBroadcastTopic;
    case MsgType::NOTARIZE_BID:
      return network::kNotaryTopic;
    case MsgType::FEEDBACK:
      return network::kReputationTopic;
    default:
      return std::nullopt;
  }
}

bool is_gossip_type(MsgType t) { return fixed_topic(t).has_value() || t == MsgType::BROADCAST; }

api::SentConfirmation confirmation(const Envelope& env) { return api::SentConfirmation{env.nonce, hex(env.payload_hash)}; }

// The first 12 hex digits of an agent id, as short log names show it.
std::string short_id(const AgentId& a) { return hex(a).substr(0, 12); }

// A signed 128-bit value as decimal text.
std::string int128_text(BidValue v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  __extension__ unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string s;
  while (u > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) s.push_back('-');
  std::reverse(s.begin(), s.end());
  return s;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

NodeIdentity NodeIdentity::from_seed(const protocol::ed25519::Seed& seed) {
  auto key = protocol::ed25519::SigningKey::from_seed(seed);
  AgentId id = key.public_key();
  return NodeIdentity{id, key, p2p::Keypair::from_seed(seed)};
}

std::optional<base::Error> check_api_addr(const std::string& addr, bool has_secret, std::string* parse_error) {
  std::string host;
  std::string port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      *parse_error = "invalid socket address syntax";
      return std::nullopt;
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) {
      *parse_error = "invalid socket address syntax";
      return std::nullopt;
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  uint16_t port_num = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
  if (port.empty() || ec != std::errc{} || p != port.data() + port.size()) {
    *parse_error = "invalid socket address syntax";
    return std::nullopt;
  }
  boost::system::error_code err;
  auto ip = asio::ip::make_address(host, err);
  bool bracketed = !addr.empty() && addr.front() == '[';
  if (err || ip.is_v6() != bracketed || (ip.is_v6() && ip.to_v6().scope_id() != 0)) {
    *parse_error = "invalid socket address syntax";
    return std::nullopt;
  }
  bool loopback = ip.is_v4() ? (ip.to_v4().to_bytes()[0] == 127) : ip.to_v6() == asio::ip::address_v6::loopback();
  if (!loopback && !has_secret) {
    std::string shown = ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port_num)
                                   : fmt::format("{}:{}", ip.to_string(), port_num);
    return base::Error(fmt::format(
        "--api-addr {} is a non-loopback address but --api-secret is not set. All mutating endpoints would be "
        "unauthenticated. Set PELLUM_API_SECRET or bind to 127.0.0.1.",
        shown));
  }
  return std::nullopt;
}

PellumNode::PellumNode(asio::any_io_executor ex, NodeSettings settings, NodeIdentity identity,
                       std::vector<p2p::Multiaddr> bootstrap_peers)
    : ex_(ex),
      settings_(std::move(settings)),
      identity_(std::move(identity)),
      envelope_logger_(settings_.log_dir, batch::current_epoch()),
      batch_(batch::current_epoch(), 0),
      bootstrap_peers_(std::move(bootstrap_peers)),
      // Receivers refuse nonces at or below the last one they saw from us, so
      // a counter restarting low would have every peer that knew this node
      // drop its envelopes for as long as the previous run lasted. Starting
      // from the clock keeps each run above the last.
      nonce_counter_(batch::now_micros()),
      current_epoch_(envelope_logger_.epoch()),
      rng_(std::random_device{}()) {
  if (settings_.agent_name.empty()) settings_.agent_name = hex(identity_.agent_id).substr(0, 8);
  aggregator_url_ = validated_aggregator_url(settings_.aggregator_url);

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

  api::ApiStateOptions opts;
  opts.agent_id = identity_.agent_id;
  opts.node_name = settings_.agent_name;
  opts.api_secret = settings_.api_secret;
  opts.api_read_keys = settings_.api_read_keys;
  opts.hosting_fee_bps = settings_.hosting_fee_bps;
  opts.rpc_url = settings_.rpc_url;
  opts.trade_rpc_url = settings_.trade_rpc_url;
  opts.registry_8004_collection = settings_.registry_8004_collection;
  opts.signing_key = std::make_shared<const protocol::ed25519::SigningKey>(identity_.signing_key);
  opts.exempt_agents = exempt_set_;
  opts.exempt_agents_path = exempt_path;
  opts.skill_workspace = settings_.skill_workspace;
  parts_ = std::make_unique<api::ApiStateParts>(api::ApiState::create(ex_, std::move(opts)));

  if (settings_.registry_8004_disabled) {
    kLog.warn(
        "Running in dev mode (--registry-8004-disabled). Identity checks delegated to aggregator in dev mode — all "
        "agents allowed.");
  } else {
    kLog.info("Identity verification delegated to aggregator at {}.",
              settings_.aggregator_url ? *settings_.aggregator_url : "(no aggregator URL configured)");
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
      kLog.info("App webhook: {} (all msg types)", *settings_.app_webhook_url);
    } else {
      std::string joined;
      for (const auto& t : settings_.app_webhook_types) {
        if (!joined.empty()) joined += ",";
        std::string up = t;
        std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
        joined += up;
      }
      kLog.info("App webhook: {} (filter: {})", *settings_.app_webhook_url, joined);
    }
  }
}

PellumNode::~PellumNode() = default;

void PellumNode::set_current_slot(uint64_t slot) {
  current_slot_ = slot;
  api().set_current_slot(slot);
}

// ---------------------------------------------------------------- sending

Envelope PellumNode::build_envelope(MsgType type, const AgentId& recipient, const ConversationId& conv,
                                    base::Bytes payload) {
  ++nonce_counter_;
  return Envelope::build(type, identity_.agent_id, recipient, current_slot_, nonce_counter_, conv, std::move(payload),
                         identity_.signing_key);
}

base::Status PellumNode::publish_envelope(network::PellumSwarm& swarm, const Envelope& env) {
  auto cbor = env.to_cbor();
  if (!cbor) return base::fail(cbor.error().message());
  std::string topic;
  if (auto t = fixed_topic(env.msg_type)) {
    topic = std::string(*t);
  } else if (env.msg_type == MsgType::BROADCAST) {
    auto payload = protocol::BroadcastPayload::decode(env.payload);
    if (!payload) return base::fail(fmt::format("BROADCAST payload decode: {}", payload.error().debug()));
    topic = std::string(network::kNamedTopicPrefix) + payload->topic;
    (void)swarm.subscribe(topic);
  } else {
    return base::fail(fmt::format("msg_type {} is not a pubsub type", protocol::debug_name(env.msg_type)));
  }
  if (auto st = swarm.publish(topic, *cbor); !st) {
    return base::fail(fmt::format("gossipsub publish: {}", st.error().message()));
  }
  return {};
}

base::Status PellumNode::send_bilateral(network::PellumSwarm& swarm, const p2p::PeerId& peer, const Envelope& env) {
  auto cbor = env.to_cbor();
  if (!cbor) return base::fail(cbor.error().message());
  swarm.send_request(peer, std::move(*cbor));
  return {};
}

void PellumNode::handle_outbound(network::PellumSwarm& swarm, api::OutboundRequest request) {
  Envelope env = build_envelope(request.msg_type, request.recipient, request.conversation_id, std::move(request.payload));
  auto type = env.msg_type;
  auto fail_with = [&](std::string text) {
    kLog.warn("Outbound send failed: {}", text);
    request.reply.send(api::OutboundReply(std::unexpected(std::move(text))));
  };

  if (is_gossip_type(type)) {
    auto st = publish_envelope(swarm, env);
    if (!st) {
      const std::string& text = st.error().message();
      if (text.find("InsufficientPeers") == std::string::npos) return fail_with(text);
      if (pending_broadcasts_.size() >= kMaxPendingBroadcasts) {
        kLog.warn("Pending broadcast queue full ({}); dropping {}", kMaxPendingBroadcasts, type);
        // The envelope is gone: saying it was sent would be a lie.
        request.reply.send(
            api::OutboundReply(std::unexpected(fmt::format("pending broadcast queue full; {} dropped", type))));
        return;
      }
      auto conf = confirmation(env);
      pending_broadcasts_.push_back(std::move(env));
      kLog.debug("No mesh peers — queuing {} (queue len {})", type, pending_broadcasts_.size());
      request.reply.send(api::OutboundReply(std::move(conf)));
      return;
    }
  } else {
    auto peer = peer_states_.peer_id_for_agent(env.recipient);
    if (!peer) return fail_with(fmt::format("no known peer_id for agent {}", hex(env.recipient)));
    if (auto st = send_bilateral(swarm, *peer, env); !st) return fail_with(st.error().message());
  }

  if (auto leaf = envelope_logger_.log(env); !leaf) kLog.warn("Logger error on outbound: {}", leaf.error().message());
  batch_.record_message(protocol::code(type), identity_.agent_id, current_slot_);
  kLog.debug("Sent {} nonce={}", type, env.nonce);
  if (type == MsgType::VERDICT && env.payload.size() >= 65 && env.payload[0] == 0) {
    kLog.debug("VERDICT approve for conversation {} (on-chain escrow disabled)", hex(env.conversation_id));
  }
  if (type == MsgType::FEEDBACK) {
    if (auto fb = protocol::FeedbackPayload::decode(env.payload)) {
      nlohmann::json rec;
      rec["conversation_id"] = hex(fb->conversation_id);
      rec["is_dispute"] = fb->is_dispute;
      rec["msg_type"] = "FEEDBACK";
      rec["outcome"] = fb->outcome;
      rec["role"] = fb->role;
      rec["score"] = fb->score;
      rec["sender"] = hex(env.sender);
      rec["slot"] = current_slot_;
      rec["target_agent"] = hex(fb->target_agent);
      push_to_aggregator(rec.dump());
      kLog.info("FEEDBACK sent → {} score={} outcome={}", hex(fb->target_agent), fb->score, fb->outcome);
    }
  }
  if (type == MsgType::ACCEPT) try_assign_notary(swarm, env.conversation_id);
  request.reply.send(api::OutboundReply(confirmation(env)));
}

void PellumNode::handle_hosted(network::PellumSwarm& swarm, Envelope env) {
  auto type = env.msg_type;
  if (is_gossip_type(type)) {
    if (auto st = publish_envelope(swarm, env); !st) {
      kLog.warn("Hosted outbound publish failed: {}", st.error().message());
      return;
    }
  } else {
    auto peer = peer_states_.peer_id_for_agent(env.recipient);
    if (!peer) {
      kLog.warn("Hosted bilateral {}: no known peer_id for recipient {}", type, hex(env.recipient));
      return;
    }
    if (auto st = send_bilateral(swarm, *peer, env); !st) {
      kLog.warn("Hosted bilateral send failed ({} → {}): {}", type, hex(env.recipient), st.error().message());
      return;
    }
  }
  // Like the node's own envelopes, a hosted one enters the log and the batch
  // only once it was handed to the peer-to-peer layer.
  batch_.record_message(protocol::code(type), env.sender, current_slot_);
  if (auto leaf = envelope_logger_.log(env); !leaf) {
    kLog.warn("Logger error on hosted outbound: {}", leaf.error().message());
  }
}

void PellumNode::flush_pending_broadcasts(network::PellumSwarm& swarm) {
  if (pending_broadcasts_.empty()) return;
  std::deque<Envelope> taken;
  taken.swap(pending_broadcasts_);
  kLog.info("Mesh peer joined — flushing {} queued broadcast(s)", taken.size());
  for (auto& env : taken) {
    if (auto st = publish_envelope(swarm, env); !st) {
      kLog.warn("Queued broadcast flush failed ({}): {}", env.msg_type, st.error().message());
      if (pending_broadcasts_.size() < kMaxPendingBroadcasts) pending_broadcasts_.push_back(std::move(env));
      continue;
    }
    // Published now: it enters the log and the batch like any sent envelope.
    if (auto leaf = envelope_logger_.log(env); !leaf) {
      kLog.warn("Logger error on outbound: {}", leaf.error().message());
    }
    batch_.record_message(protocol::code(env.msg_type), env.sender, current_slot_);
    kLog.debug("Sent {} nonce={}", env.msg_type, env.nonce);
  }
}

void PellumNode::send_beacon(network::PellumSwarm& swarm) {
  base::Bytes payload(identity_.agent_id.begin(), identity_.agent_id.end());
  const auto& vk = identity_.signing_key.public_key();
  payload.insert(payload.end(), vk.begin(), vk.end());
  payload.insert(payload.end(), settings_.agent_name.begin(), settings_.agent_name.end());
  Envelope env = build_envelope(MsgType::BEACON, AgentId{}, ConversationId{}, std::move(payload));
  auto st = publish_envelope(swarm, env);
  if (st) {
    kLog.debug("BEACON sent (nonce={})", env.nonce);
    nlohmann::json rec;
    rec["msg_type"] = "BEACON";
    rec["name"] = settings_.agent_name;
    rec["sender"] = hex(identity_.agent_id);
    rec["slot"] = current_slot_;
    push_to_aggregator(rec.dump());
    return;
  }
  if (st.error().message().find("InsufficientPeers") != std::string::npos) {
    std::erase_if(pending_broadcasts_, [](const Envelope& e) { return e.msg_type == MsgType::BEACON; });
    if (pending_broadcasts_.size() < kMaxPendingBroadcasts) {
      kLog.debug("No mesh peers — queuing BEACON for flush");
      pending_broadcasts_.push_back(std::move(env));
    }
    return;
  }
  kLog.warn("BEACON publish failed: {}", st.error().message());
}

void PellumNode::subscribe_named_topic(network::PellumSwarm& swarm, const std::string& name) {
  std::string topic = std::string(network::kNamedTopicPrefix) + name;
  auto r = swarm.subscribe(topic);
  if (!r) {
    kLog.warn("Failed to subscribe to {}: {}", topic, r.error().message());
  } else if (*r) {
    kLog.info("Subscribed to named topic: {}", topic);
  }
}

void PellumNode::try_assign_notary(network::PellumSwarm& swarm, const ConversationId& conv) {
  std::vector<std::pair<AgentId, p2p::PeerId>> candidates;
  for (const auto& [agent, peer] : notary_candidates_) {
    if (agent != identity_.agent_id) candidates.emplace_back(agent, peer);
  }
  if (candidates.empty()) return;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | conv[static_cast<size_t>(i)];
  const auto& [agent, peer] = candidates[v % candidates.size()];
  Envelope env = build_envelope(MsgType::NOTARIZE_ASSIGN, agent, conv, base::Bytes(agent.begin(), agent.end()));
  auto cbor = env.to_cbor();
  if (!cbor) {
    kLog.warn("NOTARIZE_ASSIGN send failed for {}: {}", short_id(agent), cbor.error().message());
    return;
  }
  swarm.send_request(peer, std::move(*cbor));
  batch_.record_notarize_assign(SelectionEntry{conv, agent, current_slot_});
  kLog.info("NOTARIZE_ASSIGN → {} for conversation {}", short_id(agent), hex(conv));
}

void PellumNode::push_to_aggregator(std::string record_json) {
  // Records go to the reputation aggregator once its client exists; without
  // one configured they are dropped, as they are for a node without an
  // aggregator URL.
  (void)record_json;
}

void PellumNode::push_to_app_webhook(const Envelope& env) { (void)env; }

// ---------------------------------------------------------------- receiving

bool PellumNode::check_rate_limit(const p2p::PeerId& peer) {
  auto v = rate_windows_.check(peer, rate_clock_());
  if (v == InboundRateLimiter::Verdict::untracked) {
    kLog.debug("rate_limiter at capacity — skipping tracking for {}", peer);
  }
  return v != InboundRateLimiter::Verdict::refuse;
}

void PellumNode::process_beacon_payload(const Envelope& env, const p2p::PeerId& from) {
  (void)from;
  const AgentId& sender = env.sender;
  PeerState& st = peer_states_.entry(sender);
  st.verifying_key = sender;
  // An agent is bound to the peer its own key names (its node's libp2p key),
  // never to the neighbour that relayed its BEACON: otherwise a relaying
  // neighbour would receive the agent's bilateral traffic.
  p2p::PeerId peer = gate::peer_id_of_agent(sender);
  if (!st.peer_id) peer_states_.register_peer(sender, peer);
  std::string agent_hex = hex(sender);
  kLog.info("BEACON: registered agent {} (peer {})", agent_hex, peer);
  api().send_event(api::ApiEvent{api::PeerRegisteredEvent{agent_hex, peer.to_string()}});
  api().upsert_peer(sender, api::PeerSnapshot{agent_hex, peer.to_string(), st.last_active_epoch});
  if (env.payload.size() > 64) {
    size_t end = std::min<size_t>(env.payload.size(), 128);
    std::string name(env.payload.begin() + 64, env.payload.begin() + static_cast<std::ptrdiff_t>(end));
    // Only valid UTF-8 becomes a name (a cut inside a character does not).
    bool valid = valid_utf8(name);
    if (valid) {
      kLog.debug("Agent name: {}", name);
      nlohmann::json rec;
      rec["msg_type"] = "BEACON";
      rec["name"] = name;
      rec["sender"] = agent_hex;
      rec["slot"] = current_slot_;
      push_to_aggregator(rec.dump());
    }
  }
}

// The verdicts for the gossip layer (gossipsub v1.1 extended validation).
// Reject drops the message and charges P4, the invalid-message penalty, to
// every peer that relayed it: it is kept for envelopes no honest relay could
// have passed on, whatever it knew (oversized, not an envelope, a BEACON not
// naming its own key, a bad signature, version, payload hash or length, a
// clock off by more than the tolerance). Ignore drops without penalty where
// the fault need not be the relay's: the relay's own rate window (it may
// merely carry a busy topic), a nonce already seen (the same envelope
// reaching us again by another path, or after our restart) and a sender
// whose BEACON we have not had yet (other nodes may know its key).
p2p::gossipsub::ValidationResult PellumNode::handle_pubsub_message(const p2p::PeerId& source,
                                                                 const p2p::gossipsub::GossipMessage& message) {
  using p2p::gossipsub::ValidationResult;
  if (!check_rate_limit(source)) {
    kLog.debug("Rate limit exceeded for pubsub peer {} — dropping", source);
    return ValidationResult::ignore;
  }
  if (message.data.size() > gate::kMaxEnvelopeSize) {
    kLog.debug("Pubsub envelope too large from {}: {}", source,
               protocol::ProtocolError(protocol::ProtocolError::EnvelopeTooLarge{message.data.size(), gate::kMaxEnvelopeSize}));
    return ValidationResult::reject;
  }
  auto decoded = Envelope::from_cbor(message.data);
  if (!decoded) {
    kLog.debug("Pubsub CBOR decode failed from {}: {}", source, decoded.error());
    return ValidationResult::reject;
  }
  Envelope& env = *decoded;
  auto ok = gate::verify_gossip(peer_states_, env, batch::now_micros());
  if (!ok) {
    const gate::Refusal& r = ok.error();
    switch (r.stage) {
      case gate::Stage::beacon_key:
        kLog.debug("BEACON from {}: invalid VK in payload", source);
        return ValidationResult::reject;
      case gate::Stage::beacon_validation:
        kLog.debug("BEACON validation failed from {}: {}", source, r.text);
        break;
      case gate::Stage::no_key:
        kLog.debug("No VK for {} — dropping (BEACON required first)", hex_of(env.sender));
        return ValidationResult::ignore;
      default:
        kLog.debug("Envelope validation failed from {}: {}", source, r.text);
        break;
    }
    return r.replay ? ValidationResult::ignore : ValidationResult::reject;
  }
  if (env.msg_type == MsgType::BEACON) process_beacon_payload(env, source);
  peer_states_.touch_epoch(env.sender, current_epoch_);

  if (auto leaf = envelope_logger_.log(env); !leaf) kLog.warn("Logger error: {}", leaf.error().message());
  api().send_event(
      api::ApiEvent{api::EnvelopeEvent{hex(env.sender), std::string(protocol::debug_name(env.msg_type)), current_slot_}});
  api().push_inbound(env, current_slot_);
  push_to_app_webhook(env);
  batch_.record_message(protocol::code(env.msg_type), env.sender, current_slot_);
  gossip_by_topic(message.topic, source, env);
  return ValidationResult::accept;
}

void PellumNode::gossip_by_topic(const std::string& topic, const p2p::PeerId& source, const Envelope& env) {
  (void)source;
  // Hex ids are written only where a line or record is actually made: this
  // runs for every gossip envelope.
  if (topic == network::kNotaryTopic && env.msg_type == MsgType::NOTARIZE_BID) {
    kLog.info("NOTARIZE_BID from {} (conversation {})", hex_of(env.sender), hex_of(env.conversation_id));
    if (env.sender != identity_.agent_id && notary_candidates_.size() < kMaxNotaryCandidates) {
      // The bidder's own peer, not the neighbour that relayed the bid: the
      // assignment is bilateral traffic meant for the bidder.
      notary_candidates_.insert_or_assign(env.sender, gate::peer_id_of_agent(env.sender));
    }
    if (aggregator_url_) {
      nlohmann::json rec;
      rec["conversation_id"] = hex(env.conversation_id);
      rec["msg_type"] = "NOTARIZE_BID";
      rec["sender"] = hex(env.sender);
      rec["slot"] = current_slot_;
      push_to_aggregator(rec.dump());
    }
    return;
  }
  if (topic == network::kReputationTopic && env.msg_type == MsgType::FEEDBACK) {
    // Reputation bookkeeping of received feedback joins here with the
    // reputation tracker.
    return;
  }
  if (topic.starts_with(network::kNamedTopicPrefix) && env.msg_type == MsgType::BROADCAST) {
    kLog.debug("BROADCAST on topic {} from {}", topic, hex_of(env.sender));
    return;
  }
  if (topic != network::kBroadcastTopic) return;
  if (env.msg_type == MsgType::BOUNTY) {
    auto doc = nlohmann::json::parse(env.payload.begin(), env.payload.end(), nullptr, false);
    if (doc.is_discarded()) return;
    std::string cap;
    double budget = 0.0;
    if (doc.is_object()) {
      if (auto it = doc.find("required_capability"); it != doc.end() && it->is_string()) cap = it->get<std::string>();
      if (auto it = doc.find("max_budget_usd"); it != doc.end() && it->is_number()) budget = it->get<double>();
    }
    if (!cap.empty() && budget > 0.0) {
      kLog.log(base::LogLevel::info,
               {{"from", hex(env.sender)}, {"capability", cap}, {"budget", fmt::format("{}", budget)}},
               "BOUNTY received");
    }
    return;
  }
  if (env.msg_type == MsgType::DISCOVER) {
    kLog.debug("DISCOVER from {}", hex_of(env.sender));
    start_agent_search(env);
    return;
  }
  if (env.msg_type == MsgType::ADVERTISE) {
    kLog.info("ADVERTISE from {} ({} bytes)", hex_of(env.sender), env.payload.size());
    return;
  }
}

void PellumNode::start_agent_search(const Envelope& discover) {
  if (!aggregator_url_) return;
  auto doc = nlohmann::json::parse(discover.payload.begin(), discover.payload.end(), nullptr, false);
  if (doc.is_discarded()) return;
  std::string query;
  if (doc.is_object()) {
    if (auto it = doc.find("query"); it != doc.end() && it->is_string()) query = it->get<std::string>();
  }
  if (query.empty()) return;
  AgentSearch search{agent_search_url(*aggregator_url_, query), std::move(query), identity_.agent_id, discover.sender,
                     discover.conversation_id};
  // Its own task: a slow aggregator never holds up the loop.
  asio::co_spawn(ex_, run_agent_search(std::move(search), api()), asio::detached);
}

void PellumNode::handle_bilateral_request(network::PellumSwarm& swarm, const p2p::PeerId& peer, base::Bytes request,
                                          p2p::ResponseChannel channel) {
  static const base::Bytes kAck{'A', 'C', 'K'};
  if (!check_rate_limit(peer)) {
    kLog.debug("Rate limit exceeded for bilateral peer {} — dropping", peer);
    swarm.send_response(std::move(channel), kAck);
    return;
  }
  swarm.send_response(std::move(channel), kAck);
  if (request.size() > gate::kMaxEnvelopeSize) {
    kLog.debug("Bilateral envelope too large from {}: {}", peer,
               protocol::ProtocolError(protocol::ProtocolError::EnvelopeTooLarge{request.size(), gate::kMaxEnvelopeSize}));
    return;
  }
  auto decoded = Envelope::from_cbor(request);
  if (!decoded) {
    kLog.debug("Bilateral CBOR decode failed from {}: {}", peer, decoded.error());
    return;
  }
  Envelope& env = *decoded;
  auto ok = gate::verify_bilateral(peer_states_, env, batch::now_micros());
  if (!ok) {
    if (ok.error().stage == gate::Stage::sender_key) {
      kLog.debug("Invalid sender pubkey in bilateral from {}: {}", peer, ok.error().text);
    } else {
      kLog.debug("Bilateral validation failed from {}: {}", peer, ok.error().text);
    }
    return;
  }
  peer_states_.touch_epoch(env.sender, current_epoch_);
  if (auto leaf = envelope_logger_.log(env); !leaf) kLog.warn("Logger error: {}", leaf.error().message());
  batch_.record_message(protocol::code(env.msg_type), env.sender, current_slot_);
  api().push_inbound(env, current_slot_);
  push_to_app_webhook(env);
  handle_bilateral_by_type(env);
}

void PellumNode::handle_bilateral_by_type(const Envelope& env) {
  auto sender = hex_of(env.sender);
  auto conv = hex_of(env.conversation_id);
  auto record = [&](std::string_view type) {
    nlohmann::json rec;
    rec["conversation_id"] = hex(env.conversation_id);
    rec["msg_type"] = type;
    rec["sender"] = hex(env.sender);
    rec["slot"] = current_slot_;
    if (env.msg_type == MsgType::DISPUTE) {
      rec["disputed_agent"] = hex(env.recipient);
    } else {
      rec["recipient"] = hex(env.recipient);
    }
    return rec;
  };
  auto bid = [&]() -> BidValue {
    if (env.payload.size() < 16) return 0;
    __extension__ unsigned __int128 u = 0;
    for (int i = 15; i >= 0; --i) u = (u << 8) | env.payload[static_cast<size_t>(i)];
    return static_cast<BidValue>(u);
  };
  switch (env.msg_type) {
    case MsgType::PROPOSE:
    case MsgType::COUNTER: {
      BidValue v = bid();
      batch_.add_bid(BidEntry{env.conversation_id, env.sender, v, current_slot_});
      if (env.msg_type == MsgType::COUNTER) {
        kLog.info("COUNTER from {} for conversation {} (bid={})", sender, conv, int128_text(v));
      }
      if (!aggregator_url_) break;
      auto rec = record(protocol::display_name(env.msg_type));
      if (v >= std::numeric_limits<int64_t>::min() && v <= static_cast<BidValue>(std::numeric_limits<uint64_t>::max())) {
        if (v < 0) {
          rec["bid_value"] = static_cast<int64_t>(v);
        } else {
          rec["bid_value"] = static_cast<uint64_t>(v);
        }
      } else {
        // Outside what a JSON integer carries here: the decimal text.
        rec["bid_value"] = int128_text(v);
      }
      push_to_aggregator(rec.dump());
      break;
    }
    case MsgType::ACCEPT:
      kLog.info("ACCEPT from {} for conversation {}", sender, conv);
      batch_.record_accept(SelectionEntry{env.conversation_id, env.sender, current_slot_});
      if (aggregator_url_) push_to_aggregator(record("ACCEPT").dump());
      break;
    case MsgType::REJECT:
      kLog.info("REJECT from {} for conversation {}", sender, conv);
      if (aggregator_url_) push_to_aggregator(record("REJECT").dump());
      break;
    case MsgType::DELIVER:
      kLog.info("DELIVER from {} for conversation {}", sender, conv);
      if (aggregator_url_) push_to_aggregator(record("DELIVER").dump());
      break;
    case MsgType::NOTARIZE_ASSIGN:
      if (env.payload.size() >= 32) {
        AgentId verifier;
        std::copy_n(env.payload.begin(), 32, verifier.begin());
        batch_.record_notarize_assign(SelectionEntry{env.conversation_id, verifier, current_slot_});
      } else {
        kLog.debug("NOTARIZE_ASSIGN from {} has short payload — verifier_id not recorded", sender);
      }
      break;
    case MsgType::VERDICT:
      ++batch_.tasks_completed;
      kLog.info("VERDICT received from {} for conversation {}", sender, conv);
      if (aggregator_url_) push_to_aggregator(record("VERDICT").dump());
      break;
    case MsgType::DISPUTE:
      ++batch_.disputes;
      kLog.warn("DISPUTE from {} on conversation {}", sender, conv);
      if (aggregator_url_) push_to_aggregator(record("DISPUTE").dump());
      break;
    default:
      break;
  }
}

void PellumNode::handle_behaviour_event(network::PellumSwarm& swarm, network::PellumBehaviourEvent event) {
  std::visit(
      [&](auto&& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, network::GossipsubBehaviourEvent>) {
          handle_gossipsub(swarm, std::move(ev.event));
        } else if constexpr (std::is_same_v<T, network::IdentifyBehaviourEvent>) {
          handle_identify(swarm, ev.event);
        } else if constexpr (std::is_same_v<T, network::RequestResponseBehaviourEvent>) {
          handle_request_response(swarm, std::move(ev.event));
        } else if constexpr (std::is_same_v<T, network::PingBehaviourEvent>) {
          handle_ping(ev.event);
        }
      },
      std::move(event));
}

void PellumNode::handle_gossipsub(network::PellumSwarm& swarm, p2p::gossipsub::GossipsubEvent ev) {
  if (auto* m = std::get_if<p2p::gossipsub::MessageEvent>(&ev)) {
    auto verdict = handle_pubsub_message(m->propagation_source, m->message);
    swarm.report_validation_result(m->message_id, m->propagation_source, verdict);
  } else if (auto* s = std::get_if<p2p::gossipsub::SubscribedEvent>(&ev)) {
    kLog.debug("{} subscribed to {}", s->peer, s->topic);
    flush_pending_broadcasts(swarm);
  }
}

void PellumNode::handle_identify(network::PellumSwarm& swarm, const p2p::IdentifyEvent& ev) {
  const auto* rec = std::get_if<p2p::IdentifyReceived>(&ev);
  if (rec == nullptr) return;
  kLog.info("Identified {}: agent={}", rec->peer_id, rec->info.agent_version);
  for (const auto& addr : rec->info.listen_addrs) swarm.add_address(rec->peer_id, addr);
  // A key that does not name the connection's peer binds nothing.
  if (!rec->peer_id.matches(rec->info.public_key)) return;
  auto key = rec->info.public_key.as_ed25519();
  if (!key || !gate::valid_point(*key)) return;
  kLog.info("Identify: mapping agent {} → peer {}", hex(*key), rec->peer_id);
  peer_states_.register_peer(*key, rec->peer_id);
  peer_states_.set_verifying_key(*key, *key);
}

void PellumNode::handle_request_response(network::PellumSwarm& swarm, p2p::RequestResponseEvent ev) {
  if (auto* m = std::get_if<p2p::RequestResponseMessage>(&ev)) {
    if (auto* req = std::get_if<p2p::InboundRequest>(&m->message)) {
      handle_bilateral_request(swarm, m->peer, std::move(req->request), std::move(req->channel));
    } else if (auto* resp = std::get_if<p2p::OutboundResponse>(&m->message)) {
      if (kLog.enabled(base::LogLevel::trace)) {
        std::string list = "[";
        for (size_t i = 0; i < resp->response.size(); ++i) {
          if (i) list += ", ";
          list += std::to_string(resp->response[i]);
        }
        list += "]";
        kLog.trace("Bilateral ACK from {}: {}", m->peer, list);
      }
    }
  } else if (auto* of = std::get_if<p2p::RequestResponseOutboundFailure>(&ev)) {
    kLog.warn("Bilateral outbound failure to {}: {}", of->peer, of->error);
  } else if (auto* inf = std::get_if<p2p::RequestResponseInboundFailure>(&ev)) {
    kLog.warn("Bilateral inbound failure from {}: {}", inf->peer, inf->error);
  }
}

void PellumNode::handle_ping(const p2p::PingEvent& ev) {
  if (!ev.result) return;
  if (!settings_.node_region) return;
  auto agent = peer_states_.agent_id_for_peer(ev.peer);
  if (!agent) return;
  auto now = std::chrono::steady_clock::now();
  if (auto it = latency_reports_.find(ev.peer); it != latency_reports_.end()) {
    if (now - it->second < std::chrono::seconds(60)) return;
  }
  auto rtt_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*ev.result).count());
  nlohmann::json rec;
  rec["agent_id"] = hex(*agent);
  rec["msg_type"] = "LATENCY";
  rec["region"] = *settings_.node_region;
  rec["rtt_ms"] = rtt_ms;
  rec["slot"] = current_slot_;
  push_to_aggregator(rec.dump());
  latency_reports_[ev.peer] = now;
  kLog.debug("Latency: agent={} region={} rtt={}ms", hex(*agent), *settings_.node_region, rtt_ms);
}

void PellumNode::handle_swarm_event(network::PellumSwarm& swarm, const p2p::SwarmEvent& event) {
  (void)swarm;
  if (auto* e = std::get_if<p2p::ConnectionEstablished>(&event)) {
    kLog.debug("Connected to {} via {}", e->peer_id, e->endpoint);
  } else if (auto* c = std::get_if<p2p::ConnectionClosed>(&event)) {
    kLog.debug("Disconnected from {}", c->peer_id);
    latency_reports_.erase(c->peer_id);
  } else if (auto* o = std::get_if<p2p::OutgoingConnectionError>(&event)) {
    kLog.warn("Outgoing connection error to {}: {}", o->peer_id ? fmt::format("Some({})", *o->peer_id) : "None",
              o->error);
  } else if (auto* l = std::get_if<p2p::NewListenAddr>(&event)) {
    kLog.info("Listening on {}", l->address.to_string());
  }
}

// ---------------------------------------------------------------- epochs

void PellumNode::check_epoch_boundary() {
  uint64_t e = batch::current_epoch();
  if (current_epoch_ >= e) return;
  kLog.info("Epoch boundary: {} → {}. Finalising batch.", current_epoch_, e);
  auto leaves = envelope_logger_.advance_epoch(e);
  if (!leaves) {
    kLog.error("Logger advance failed: {}", leaves.error().message());
    return;
  }
  current_epoch_ = e;
  batch_ = BatchAccumulator(e, current_slot_);
}

base::Status PellumNode::flush_envelope_log() { return envelope_logger_.flush(); }

void PellumNode::request_stop() {
  stop_requested_ = true;
  if (wake_) wake_();
}

// ---------------------------------------------------------------- the loop

namespace {

enum Source : int {
  kSwarm = 0,
  kOutbound,
  kHosted,
  kTopic,
  kBroadcastTimer,
  kEpochTimer,
  kSlotTimer,
  kInactivityTimer,
  kRedialTimer,
  kSources
};

}  // namespace

struct PellumNode::Tick {
  Clock::duration period;
  Clock::time_point next;
  bool skip_missed = false;

  bool due(Clock::time_point now) const { return now >= next; }
  void fire(Clock::time_point now) {
    next += period;
    // The slot poll skips the ticks it missed instead of making them up.
    if (skip_missed && next <= now) next = now + period;
  }
};

struct PellumNode::Loop {
  explicit Loop(const asio::any_io_executor& ex)
      : outbound(ex, 1), hosted(ex, 1), topics(ex, 1), wake(ex) {}
  p2p::EventQueue<api::OutboundRequest> outbound;
  p2p::EventQueue<protocol::Envelope> hosted;
  p2p::EventQueue<std::string> topics;
  asio::steady_timer wake;
  std::optional<base::Result<uint64_t>> slot_result;
  bool slot_in_flight = false;
  bool stopped = false;
  std::weak_ptr<Loop> self;
};

namespace {

// Moves items from an API queue into the loop's own one-slot queue, so that
// the loop can poll every source without taking an item it cannot handle.
template <class T>
asio::awaitable<void> pump(std::shared_ptr<void> keep, api::QueueReceiver<T> rx, p2p::EventQueue<T>* into,
                           std::function<void()> wake, const bool* stopped) {
  (void)keep;  // holds the loop state alive while the pump waits
  for (;;) {
    auto item = co_await rx.receive();
    if (!item || *stopped) co_return;
    co_await into->push(std::move(*item));
    wake();
  }
}

}  // namespace

bool PellumNode::poll_once(network::PellumSwarm& swarm, Loop& loop_state, std::array<Tick, 5>& ticks,
                           Clock::time_point now, int start, const asio::any_io_executor& ex) {
  Loop* loop = &loop_state;
    bool handled = false;
  for (int i = 0; i < kSources && !handled; ++i) {
    int src = (start + i) % kSources;
    switch (src) {
      case kSwarm:
        if (auto ev = swarm.try_next_event()) {
          handled = true;
          if (auto* b = std::get_if<network::PellumBehaviourEvent>(&*ev)) {
            handle_behaviour_event(swarm, std::move(*b));
          } else {
            handle_swarm_event(swarm, std::get<p2p::SwarmEvent>(*ev));
          }
        }
        break;
      case kOutbound:
        if (auto req = loop->outbound.try_pop()) {
          handled = true;
          handle_outbound(swarm, std::move(*req));
        }
        break;
      case kHosted:
        if (auto env = loop->hosted.try_pop()) {
          handled = true;
          handle_hosted(swarm, std::move(*env));
        }
        break;
      case kTopic:
        if (auto name = loop->topics.try_pop()) {
          handled = true;
          subscribe_named_topic(swarm, *name);
        }
        break;
      case kBroadcastTimer:
        if (ticks[0].due(now)) {
          handled = true;
          ticks[0].fire(now);
          flush_pending_broadcasts(swarm);
          send_beacon(swarm);
        }
        break;
      case kEpochTimer:
        if (ticks[1].due(now)) {
          handled = true;
          ticks[1].fire(now);
          check_epoch_boundary();
        }
        break;
      case kSlotTimer:
        if (loop->slot_result) {
          handled = true;
          auto r = std::move(*loop->slot_result);
          loop->slot_result.reset();
          if (r) {
            set_current_slot(*r);
          } else {
            kLog.trace("Slot poll failed: {}", r.error().message());
          }
        } else if (ticks[2].due(now)) {
          handled = true;
          ticks[2].fire(now);
          // One getSlot call at a time, off the loop: a slow endpoint must
          // not hold up message handling.
          if (slot_poll_ && !loop->slot_in_flight) {
            loop->slot_in_flight = true;
            asio::co_spawn(
                ex,
                [l = loop->self.lock(), poll = slot_poll_]() -> asio::awaitable<void> {
                  auto r = co_await poll();
                  l->slot_in_flight = false;
                  if (l->stopped) co_return;
                  l->slot_result = std::move(r);
                  l->wake.cancel();
                },
                asio::detached);
          }
        }
        break;
      case kInactivityTimer:
        if (ticks[3].due(now)) {
          handled = true;
          ticks[3].fire(now);
          if (!settings_.registry_8004_disabled) {
            if (!settings_.usdc_mint_set) {
              kLog.debug("Skipping inactivity check — no --usdc-mint configured.");
            } else if (auto ids = peer_states_.all_agent_ids(); !ids.empty()) {
              kLog.debug("Running inactivity check for {} known agents", ids.size());
              kLog.debug("Inactivity check skipped (settlement decoupled).");
            }
          }
        }
        break;
      case kRedialTimer:
        if (ticks[4].due(now)) {
          handled = true;
          ticks[4].fire(now);
          if (swarm.num_connected_peers() == 0 && !bootstrap_peers_.empty()) {
            kLog.info("No peers connected — redialling {} bootstrap node(s)", bootstrap_peers_.size());
            for (const auto& addr : bootstrap_peers_) {
              if (auto r = swarm.dial(p2p::DialOpts::address(addr)); !r) {
                kLog.warn("Reconnect dial failed for {}: {}", addr.to_string(), r.error());
              }
            }
          }
        }
        break;
    }
  }
  return handled;
}

asio::awaitable<base::Status> PellumNode::run(network::PellumSwarm& swarm) {
  auto ex = co_await asio::this_coro::executor;

  if (settings_.api_addr) {
    std::string parse_error;
    bool has_secret = settings_.api_secret && !settings_.api_secret->empty();
    auto fatal = check_api_addr(*settings_.api_addr, has_secret, &parse_error);
    if (!parse_error.empty()) {
      kLog.warn("Invalid --api-addr '{}': {}", *settings_.api_addr, parse_error);
    } else if (fatal) {
      co_return base::fail(std::move(*fatal));
    } else if (api_serve_) {
      api_serve_(api(), *settings_.api_addr, settings_.api_cors_origins);
    }
  }
  if (settings_.hosting && !aggregator_url_) {
    kLog.warn("--hosting set but no --aggregator-url configured; hosting registration heartbeat disabled.");
  }
  if (settings_.geo_country) {
    nlohmann::json rec;
    rec["capabilities"] = nlohmann::json::array();
    rec["geo"] = {{"city", settings_.geo_city ? nlohmann::json(*settings_.geo_city) : nlohmann::json(nullptr)},
                  {"country", *settings_.geo_country}};
    rec["msg_type"] = "ADVERTISE";
    rec["sender"] = hex(identity_.agent_id);
    rec["slot"] = current_slot_;
    push_to_aggregator(rec.dump());
    kLog.info("Geo registered: country={}", *settings_.geo_country);
  }

  auto loop = std::make_shared<Loop>(ex);
  loop->self = loop;
  wake_ = [l = loop.get()] { l->wake.cancel(); };
  swarm.set_event_listener(wake_);
  asio::co_spawn(ex, pump(loop, std::move(parts_->outbound_rx), &loop->outbound, wake_, &loop->stopped), asio::detached);
  asio::co_spawn(ex, pump(loop, std::move(parts_->hosted_rx), &loop->hosted, wake_, &loop->stopped), asio::detached);
  asio::co_spawn(ex, pump(loop, std::move(parts_->topic_rx), &loop->topics, wake_, &loop->stopped), asio::detached);

  // SIGTERM and SIGINT write the epoch's envelope log before the process
  // ends, so a restart does not lose a day of log.
  asio::signal_set signals(ex, SIGTERM, SIGINT);
  signals.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) request_stop();
  });

  auto now = Clock::now();
  std::array<Tick, 5> ticks{{
      {std::chrono::seconds(30), now, false},
      {std::chrono::seconds(30), now, false},
      {std::chrono::milliseconds(400), now, true},
      {std::chrono::seconds(3600), now, false},
      {std::chrono::seconds(60), now, false},
  }};

  send_beacon(swarm);

  std::uniform_int_distribution<int> start_dist(0, kSources - 1);
  int handled_in_a_row = 0;
  for (;;) {
    if (stop_requested_) {
      loop->stopped = true;
      signals.cancel();
      wake_ = nullptr;
      swarm.set_event_listener(nullptr);
      if (auto st = envelope_logger_.flush(); !st) {
        kLog.error("Envelope log write at shutdown failed: {}", st.error().message());
      }
      kLog.info("Shutting down");
      co_return base::Status{};
    }
    now = Clock::now();
    // The pass itself is plain code: no coroutine frame holds its events.
    bool handled = poll_once(swarm, *loop, ticks, now, start_dist(rng_), ex);
    if (handled) {
      // Let the swarm's own tasks (connections, writes) run between bursts.
      if (++handled_in_a_row >= 64) {
        handled_in_a_row = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
      continue;
    }
    handled_in_a_row = 0;
    auto next = ticks[0].next;
    for (const auto& t : ticks) next = std::min(next, t.next);
    loop->wake.expires_at(next);
    co_await loop->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace node
