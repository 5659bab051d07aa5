#include "routes/send_envelope.hpp"

#include <algorithm>
#include <limits>

#include "base/base64.hpp"
#include "api/log.hpp"
#include "routes/msg_type.hpp"
#include "routes/send_as_node.hpp"
#include "protocol/payload.hpp"
#include "services/file_delivery.hpp"

namespace api {

const Record<SendEnvelopeRequest> kSendEnvelopeRequest{
    "SendEnvelopeRequest",
    {
        field("msg_type", &SendEnvelopeRequest::msg_type),
        field("recipient", &SendEnvelopeRequest::recipient),
        field("conversation_id", &SendEnvelopeRequest::conversation_id),
        field("payload_b64", &SendEnvelopeRequest::payload_b64),
    }};

namespace {

// The three refusals of a recipient that must name an agent.
std::expected<AgentId, Response> read_recipient(const std::optional<std::string>& recipient) {
  if (!recipient) return std::unexpected(json_error(400, "recipient required for bilateral messages"));
  auto bytes = base::from_hex(*recipient);
  if (!bytes) return std::unexpected(json_error(400, "recipient: invalid hex"));
  if (bytes->size() != 32) return std::unexpected(json_error(400, "recipient must be 32 bytes"));
  AgentId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// The last value of a member, as a generic JSON reader keeps it.
const JsonValue* member(const JsonValue& object, std::string_view key) {
  const JsonValue* found = nullptr;
  for (const auto& [k, v] : object.members) {
    if (k == key) found = &v;
  }
  return found;
}

// A DELIVER's payload: its bytes inline, or, above the offload threshold on
// a node with a blob store, the URI they were stored under. A failed upload
// sends them inline; the envelope size check after this refuses what no
// receiver would take.
asio::awaitable<base::Bytes> deliver_payload(const ApiState& state, protocol::ConversationId conversation_id,
                                             base::Bytes bytes) {
  protocol::DeliverPayload deliver;
  deliver.conversation_id = conversation_id;
  if (bytes.size() > kDeliverOffloadThreshold && state->file_delivery) {
    // A copy goes up, so the bytes can still go inline.
    auto uri = co_await state->file_delivery->upload(bytes, std::nullopt);
    if (uri) {
      kLog.log(base::LogLevel::info, {{"uri", *uri}, {"bytes", std::to_string(bytes.size())}},
               "DELIVER payload offloaded to 0G Storage");
      deliver.content_type = std::string(services::kDefaultBlobContentType);
      deliver.payload_uri = std::move(*uri);
      deliver.payload_size = bytes.size();
      co_return deliver.encode();
    }
    kLog.log(base::LogLevel::warn, {{"err", uri.error().to_string()}},
             "0G Storage upload failed; sending inline (may exceed size limit)");
  }
  deliver.inline_data = std::move(bytes);
  co_return deliver.encode();
}

}  // namespace

std::optional<FeedbackShortcut> read_feedback_shortcut(base::ByteView bytes) {
  if (bytes.empty() || bytes.front() != '{') return std::nullopt;
  auto doc = parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!doc || doc->kind != JsonValue::Kind::object) return std::nullopt;
  FeedbackShortcut out;
  if (const JsonValue* score = member(*doc, "score")) {
    std::int64_t s = 0;
    bool integer = false;
    if (score->kind == JsonValue::Kind::unsigned_int && score->u <= std::numeric_limits<std::int64_t>::max()) {
      s = static_cast<std::int64_t>(score->u);
      integer = true;
    } else if (score->kind == JsonValue::Kind::signed_int) {
      s = score->i;
      integer = true;
    }
    if (integer) out.score = static_cast<std::int8_t>(std::clamp<std::int64_t>(s, -100, 100));
  }
  if (const JsonValue* outcome = member(*doc, "outcome"); outcome && outcome->kind == JsonValue::Kind::string) {
    if (outcome->text == "positive") out.outcome = 2;
    else if (outcome->text == "negative") out.outcome = 0;
  }
  return out;
}

boost::asio::awaitable<Response> send_envelope(ApiState state, Request req) {
  auto body = json_body(req, kSendEnvelopeRequest);
  if (!body) co_return std::move(body.error());
  SendEnvelopeRequest& r = *body;

  // From here on the request has used its slot, whatever happens next.
  if (auto refused = take_send_window(state)) co_return std::move(*refused);

  const std::uint16_t code = parse_msg_type(r.msg_type);
  if (code == 0) co_return json_error(400, "unknown msg_type: " + r.msg_type);
  const protocol::MsgType type = *protocol::msg_type_from_code(code);
  const bool gossip = is_gossip_send_type(code);

  AgentId recipient{};  // gossip envelopes are addressed to nobody
  if (!gossip) {
    auto id = read_recipient(r.recipient);
    if (!id) co_return std::move(id.error());
    recipient = *id;
  }

  auto conv_bytes = base::from_hex(r.conversation_id);
  if (!conv_bytes) co_return json_error(400, "conversation_id: invalid hex");
  if (conv_bytes->size() != 16) co_return json_error(400, "conversation_id must be 16 bytes");
  protocol::ConversationId conversation_id{};
  std::copy(conv_bytes->begin(), conv_bytes->end(), conversation_id.begin());

  // Tested before decoding, so no more than this is ever decoded.
  if (r.payload_b64.size() > kMaxPayloadB64) co_return json_error(413, "payload_b64: exceeds maximum envelope size");
  auto bytes = base::base64::decode(r.payload_b64);
  if (!bytes) co_return json_error(400, "payload_b64: invalid base64");

  base::Bytes payload;
  if (type == protocol::MsgType::DELIVER) {
    payload = co_await deliver_payload(state, conversation_id, std::move(*bytes));
  } else if (auto shortcut = type == protocol::MsgType::FEEDBACK ? read_feedback_shortcut(*bytes) : std::nullopt) {
    // The rated agent must be named: a FEEDBACK about nobody (or about an
    // unreadable id) would count against an arbitrary agent.
    auto target = read_recipient(r.recipient);
    if (!target) co_return std::move(target.error());
    protocol::FeedbackPayload feedback;
    feedback.conversation_id = conversation_id;
    feedback.target_agent = *target;
    feedback.score = shortcut->score;
    feedback.outcome = shortcut->outcome;
    feedback.is_dispute = false;
    feedback.role = 0;
    payload = feedback.encode();
  } else {
    payload = std::move(*bytes);
  }

  // Every receiving node refuses a larger envelope; a 200 for it would
  // report a send that can never arrive.
  if (payload_too_large(payload.size())) co_return json_error(413, "payload_b64: exceeds maximum envelope size");

  auto result = co_await send_as_node(state, type, recipient, conversation_id, std::move(payload));
  co_return send_result_response(result, "node loop dropped reply");
}

}  // namespace api
