/*
 * Handles the three negotiation steps the node takes under its own identity. Each handler parses
 * the body through its record, passes the send window, checks the fields, encodes the payload and
 * awaits the node loop's result. Counter and accept share one template, while propose has its own
 * path because it may have to create the conversation id and returns it in its answer. The first
 * failing check ends the request with its own response, so nothing is sent unless all of them
 * pass.
 */
#include "routes/negotiate_routes.hpp"

#include <algorithm>

#include "routes/hosted_session.hpp"
#include "api/json_writer.hpp"
#include "routes/send_as_node.hpp"

namespace api {

// Pairs each JSON key with the member it fills; json_body reads the request through this table.
const Record<NegotiateProposeRequest> kNegotiateProposeRequest{
    "NegotiateProposeRequest",
    {
        field("recipient", &NegotiateProposeRequest::recipient),
        field("conversation_id", &NegotiateProposeRequest::conversation_id),
        field("amount_usdc_micro", &NegotiateProposeRequest::amount_usdc_micro),
        field("max_rounds", &NegotiateProposeRequest::max_rounds),
        field("message", &NegotiateProposeRequest::message),
        field("token_mint", &NegotiateProposeRequest::token_mint),
        field("payment_tx", &NegotiateProposeRequest::payment_tx),
        field("payment_usd_micro", &NegotiateProposeRequest::payment_usd_micro),
        field("total_price_usd_micro", &NegotiateProposeRequest::total_price_usd_micro),
    }};

const Record<NegotiateCounterRequest> kNegotiateCounterRequest{
    "NegotiateCounterRequest",
    {
        field("recipient", &NegotiateCounterRequest::recipient),
        field("conversation_id", &NegotiateCounterRequest::conversation_id),
        field("amount_usdc_micro", &NegotiateCounterRequest::amount_usdc_micro),
        field("round", &NegotiateCounterRequest::round),
        field("max_rounds", &NegotiateCounterRequest::max_rounds),
        field("message", &NegotiateCounterRequest::message),
        field("token_mint", &NegotiateCounterRequest::token_mint),
    }};

const Record<NegotiateAcceptRequest> kNegotiateAcceptRequest{
    "NegotiateAcceptRequest",
    {
        field("recipient", &NegotiateAcceptRequest::recipient),
        field("conversation_id", &NegotiateAcceptRequest::conversation_id),
        field("amount_usdc_micro", &NegotiateAcceptRequest::amount_usdc_micro),
        field("message", &NegotiateAcceptRequest::message),
        field("token_mint", &NegotiateAcceptRequest::token_mint),
        field("downpayment_usd_micro", &NegotiateAcceptRequest::downpayment_usd_micro),
        field("remaining_usd_micro", &NegotiateAcceptRequest::remaining_usd_micro),
    }};

// Both ends of the range are allowed. Without max_rounds the limit is 2, so rounds 1 and 2 pass
// and round 3 is answered "round 3 is out of range [1, 2]". A max_rounds of 0 refuses every round.
std::optional<Response> check_counter_round(const NegotiateCounterRequest& r) {
  const unsigned max = r.max_rounds.value_or(kDefaultMaxRounds);
  if (r.round < 1 || r.round > max) {
    return json_error(400, "round " + std::to_string(r.round) + " is out of range [1, " + std::to_string(max) + "]");
  }
  return std::nullopt;
}

std::expected<AgentId, Response> read_negotiate_recipient(const std::string& hex) {
  auto bytes = base::from_hex(hex);
  // The length test also protects the copy below, which writes into a fixed array: exactly 64 hex
  // digits give the 32 bytes it holds.
  if (!bytes || bytes->size() != 32) return std::unexpected(json_error(400, "recipient: invalid hex or not 32 bytes"));
  AgentId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

std::expected<protocol::ConversationId, Response> read_negotiate_conversation(const std::string& hex) {
  auto bytes = base::from_hex(hex);
  // 32 hex digits make the 16 bytes of an id; any other length is refused before the copy.
  if (!bytes || bytes->size() != 16) {
    return std::unexpected(json_error(400, "conversation_id: invalid hex or not 16 bytes"));
  }
  protocol::ConversationId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

namespace {

// An absent message passes. The limit counts bytes, not characters: 4096 pass and 4097 get a 413.
std::optional<Response> check_message(const std::optional<std::string>& message) {
  if (message && message->size() > kMaxNegotiateMessage) return json_error(413, "message: exceeds maximum length");
  return std::nullopt;
}

// The terms may carry texts of any length besides the message; an envelope
// no receiver accepts is refused here instead of being reported as sent.
std::optional<Response> check_payload_size(const base::Bytes& payload) {
  if (payload_too_large(payload.size())) return json_error(413, "payload: exceeds maximum envelope size");
  return std::nullopt;
}

// The steps shared by counter and accept once the record is read.
template <class R>
boost::asio::awaitable<Response> counter_or_accept(ApiState state, const Request&, const R& r,
                                                   protocol::MsgType type) {
  // Runs before the field checks, so a request with a bad round or recipient has already gone
  // through the window when it is refused.
  if (auto refused = take_send_window(state)) co_return std::move(*refused);
  // Accept requests have no round, so this must be a compile-time branch: the call would not
  // compile for them.
  if constexpr (std::is_same_v<R, NegotiateCounterRequest>) {
    if (auto refused = check_counter_round(r)) co_return std::move(*refused);
  }
  auto recipient = read_negotiate_recipient(r.recipient);
  if (!recipient) co_return std::move(recipient.error());
  auto conversation = read_negotiate_conversation(r.conversation_id);
  if (!conversation) co_return std::move(conversation.error());
  if (auto refused = check_message(r.message)) co_return std::move(*refused);
  base::Bytes payload = negotiate_payload(r);
  // Measured on the encoded payload, since its size depends on all the terms together, and before
  // the bytes are moved into the send.
  if (auto refused = check_payload_size(payload)) co_return std::move(*refused);
  auto result = co_await send_as_node(state, type, *recipient, *conversation, std::move(payload));
  co_return send_result_response(result, "node loop dropped reply");
}

}  // namespace

// Opens a conversation or continues one the caller names. The order matches counter and accept:
// window, recipient, conversation, message, payload size, send.
boost::asio::awaitable<Response> negotiate_propose(ApiState state, Request req) {
  auto body = json_body(req, kNegotiateProposeRequest);
  if (!body) co_return std::move(body.error());
  const NegotiateProposeRequest& r = *body;
  if (auto refused = take_send_window(state)) co_return std::move(*refused);
  auto recipient = read_negotiate_recipient(r.recipient);
  if (!recipient) co_return std::move(recipient.error());

  protocol::ConversationId conversation{};
  std::string conversation_text;
  // A given id must be valid; a malformed one is refused, not replaced by a random one.
  if (r.conversation_id) {
    auto given = read_negotiate_conversation(*r.conversation_id);
    if (!given) co_return std::move(given.error());
    conversation = *given;
    conversation_text = *r.conversation_id;  // answered as given, letter case and all
  } else {
    conversation = os_random_16();
    // The generated id is answered as hex, the form in which counter and accept take it back.
    conversation_text = base::to_hex(conversation);
  }
  if (r.message.size() > kMaxNegotiateMessage) co_return json_error(413, "message: exceeds maximum length");
  base::Bytes payload = negotiate_payload(r);
  if (auto refused = check_payload_size(payload)) co_return std::move(*refused);

  auto result = co_await send_as_node(state, protocol::MsgType::PROPOSE, *recipient, conversation, std::move(payload));
  // Only a confirmed send gets the answer built below; any other outcome goes through the same
  // response mapping as counter and accept. The pointer refers into result, which must stay alive
  // while the fields are written.
  const auto* sent = std::get_if<SentConfirmation>(&result);
  if (!sent) co_return send_result_response(result, "node loop dropped reply");
  JsonWriter w;
  w.begin_object();
  w.field("conversation_id", conversation_text);
  w.field("nonce", sent->nonce);
  w.field("payload_hash", sent->payload_hash);
  w.end_object();
  co_return json_response(200, std::move(w).take());
}

boost::asio::awaitable<Response> negotiate_counter(ApiState state, Request req) {
  auto body = json_body(req, kNegotiateCounterRequest);
  if (!body) co_return std::move(body.error());
  // The shared steps hold references to req and to the parsed body, which live in this coroutine's
  // frame. Awaiting here keeps that frame alive until they finish; handing the awaitable back
  // unawaited would leave the references dangling.
  co_return co_await counter_or_accept(std::move(state), req, *body, protocol::MsgType::COUNTER);
}

boost::asio::awaitable<Response> negotiate_accept(ApiState state, Request req) {
  auto body = json_body(req, kNegotiateAcceptRequest);
  if (!body) co_return std::move(body.error());
  // As for counter, the await keeps the referenced body alive through the send.
  co_return co_await counter_or_accept(std::move(state), req, *body, protocol::MsgType::ACCEPT);
}

}  // namespace api
