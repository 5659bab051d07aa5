/*
 * Turns hosted agents' HTTP requests into signed envelopes queued for the node loop. The send and
 * negotiation handlers each parse the body, require a bearer token, check the fields into a
 * HostedEnvelopeParts and end in sign_and_queue. The fields are checked first because signing uses
 * up a nonce and a place in the session's rate window. Whether the token names a live session is
 * settled only at signing, so a bad field is reported ahead of an unknown token. hosted_register
 * creates the sessions that the other calls rely on.
 */
#include "routes/hosted_routes.hpp"

#include <algorithm>

#include "api/access.hpp"
#include "routes/hosted_session.hpp"
#include "api/json_writer.hpp"
#include "routes/mpp_gate.hpp"
#include "routes/msg_type.hpp"
#include "routes/negotiate_routes.hpp"
#include "routes/send_as_node.hpp"

namespace api {

const Record<HostedSendRequest> kHostedSendRequest{
    "HostedSendRequest",
    {
        field("msg_type", &HostedSendRequest::msg_type),
        field("recipient", &HostedSendRequest::recipient),
        field("conversation_id", &HostedSendRequest::conversation_id),
        field("payload_hex", &HostedSendRequest::payload_hex),
    }};

namespace {

Response missing_token() { return json_error(401, "missing Bearer token"); }

// Every receiving node refuses a larger envelope, so it is refused before a
// nonce is spent on it.
std::optional<Response> check_hosted_size(const base::Bytes& payload) {
  if (payload_too_large(payload.size())) return json_error(413, "payload_hex: exceeds maximum envelope size");
  return std::nullopt;
}

// The session step and the hand-over; `success` is the answer once queued.
boost::asio::awaitable<Response> sign_and_queue(const ApiState& state, const std::string& token,
                                                HostedEnvelopeParts parts, Response success) {
  // `state` and `token` are references into the caller's frame. They stay valid because the
  // callers await this coroutine at once; it must not be spawned detached.
  auto envelope = sign_hosted_envelope(*state->hosted_sessions, token, now_secs(), state.current_slot(),
                                       std::move(parts));
  if (!envelope) co_return hosted_refusal_response(envelope.error());
  auto queued = co_await state.send_hosted_outbound(std::move(*envelope));
  // The signed envelope was moved away, so a client that tries again makes a new request, which is
  // signed with a later nonce.
  if (!queued) co_return json_error(503, "node loop unavailable");
  co_return success;
}

}  // namespace

boost::asio::awaitable<Response> hosted_ping(ApiState, Request) {
  // Touches neither the state nor the request, so it answers without a token and says nothing
  // about any session.
  co_return json_response(200, R"({"ok":true})");
}

boost::asio::awaitable<Response> hosted_register(ApiState state, Request) {
  // Comes before the window, so calls to a node without a secret do not use up registrations.
  if (!state->config->api_secret) co_return json_error(401, "hosting requires api_secret");
  const std::uint64_t now = now_secs();
  // Counted before the capacity test in add_hosted_session: a registration refused there has still
  // used its place in the window.
  if (!state->hosted_register_window.admit(now)) co_return json_error(429, "registration rate limit exceeded");
  auto registration = add_hosted_session(*state->hosted_sessions, now);
  if (!registration) co_return hosted_refusal_response(registration.error());
  JsonWriter w;
  w.begin_object();
  w.field("agent_id", registration->agent_id);
  w.field("token", registration->token);
  w.end_object();
  co_return json_response(200, std::move(w).take());
}

boost::asio::awaitable<Response> hosted_send(ApiState state, Request req) {
  auto body = json_body(req, kHostedSendRequest);
  if (!body) co_return std::move(body.error());
  const HostedSendRequest& r = *body;
  auto token = resolve_hosted_token(req);
  if (!token) co_return missing_token();

  // The gate is asked only for a known token; an unknown one is refused in
  // the session step, after the field checks.
  if (auto agent = hosted_agent_hex(*state->hosted_sessions, *token)) {
    if (auto refused = co_await check_mpp_gate(state, std::move(*agent))) co_return std::move(*refused);
  }

  const std::uint16_t code = parse_msg_type(r.msg_type);
  if (code == 0) co_return json_error(400, "unknown msg_type: " + r.msg_type);
  HostedEnvelopeParts parts;
  // The result is dereferenced without a test, so every nonzero code that parse_msg_type returns
  // must be one that msg_type_from_code knows.
  parts.msg_type = *protocol::msg_type_from_code(code);
  // For gossip types a recipient in the body is ignored, not even checked as hex, and
  // `parts.recipient` keeps its all-zero default.
  if (!is_gossip_send_type(code)) {
    if (!r.recipient) co_return json_error(400, "recipient required for bilateral messages");
    auto bytes = base::from_hex(*r.recipient);
    if (!bytes) co_return json_error(400, "recipient: invalid hex");
    // The target array has a fixed size, so the length must be settled before the copy; 32 bytes
    // are 64 hex digits.
    if (bytes->size() != 32) co_return json_error(400, "recipient must be 32 bytes");
    std::copy(bytes->begin(), bytes->end(), parts.recipient.begin());
  }
  auto conv = base::from_hex(r.conversation_id);
  if (!conv) co_return json_error(400, "conversation_id: invalid hex");
  // Same rule as for the recipient: 16 bytes, which are 32 hex digits.
  if (conv->size() != 16) co_return json_error(400, "conversation_id must be 16 bytes");
  std::copy(conv->begin(), conv->end(), parts.conversation_id.begin());
  // Bounds the digits first, so that an oversized text is not decoded at all. The decoded bytes
  // are then measured by check_hosted_size.
  if (r.payload_hex.size() > kMaxPayloadHex) co_return json_error(413, "payload_hex: exceeds maximum envelope size");
  auto payload = base::from_hex(r.payload_hex);
  if (!payload) co_return json_error(400, "payload_hex: invalid hex");
  if (auto refused = check_hosted_size(*payload)) co_return std::move(*refused);
  parts.payload = std::move(*payload);

  co_return co_await sign_and_queue(state, *token, std::move(parts), bare_response(204));
}

boost::asio::awaitable<Response> hosted_negotiate_propose(ApiState state, Request req) {
  auto body = json_body(req, kNegotiateProposeRequest);
  if (!body) co_return std::move(body.error());
  const NegotiateProposeRequest& r = *body;
  auto token = resolve_hosted_token(req);
  if (!token) co_return missing_token();
  auto recipient = read_negotiate_recipient(r.recipient);
  if (!recipient) co_return std::move(recipient.error());
  HostedEnvelopeParts parts;
  parts.msg_type = protocol::MsgType::PROPOSE;
  parts.recipient = *recipient;
  // Holds the id as the answer will show it: the caller's own spelling when one was given, so
  // uppercase digits come back uppercase, else the hex of the new id.
  std::string conversation_text;
  if (r.conversation_id) {
    auto given = read_negotiate_conversation(*r.conversation_id);
    if (!given) co_return std::move(given.error());
    parts.conversation_id = *given;
    conversation_text = *r.conversation_id;
  } else {
    // 16 fresh random bytes, answered as 32 hex digits. The caller needs them, since a counter or
    // accept has to name its conversation.
    parts.conversation_id = os_random_16();
    conversation_text = base::to_hex(parts.conversation_id);
  }
  parts.payload = negotiate_payload(r);
  if (auto refused = check_hosted_size(parts.payload)) co_return std::move(*refused);
  JsonWriter w;
  w.begin_object();
  w.field("conversation_id", conversation_text);
  w.end_object();
  // The answer is built before signing and is dropped if signing or queueing fails, so the client
  // sees the conversation id only for a proposal that was queued.
  co_return co_await sign_and_queue(state, *token, std::move(parts), json_response(200, std::move(w).take()));
}

namespace {

// The steps counter and accept share; they differ in the body's record, the message type and the
// round check. `record` is held by reference across suspensions, so it must be an object that
// outlives the request, as a namespace-scope record does.
template <class R>
boost::asio::awaitable<Response> hosted_counter_or_accept(ApiState state, Request req, const Record<R>& record,
                                                          protocol::MsgType type) {
  auto body = json_body(req, record);
  if (!body) co_return std::move(body.error());
  const R& r = *body;
  auto token = resolve_hosted_token(req);
  if (!token) co_return missing_token();
  // Compiled only for counters, so the accept body needs nothing that check_counter_round reads.
  // It runs before the recipient is read, so a bad round is the error reported when both are
  // wrong.
  if constexpr (std::is_same_v<R, NegotiateCounterRequest>) {
    if (auto refused = check_counter_round(r)) co_return std::move(*refused);
  }
  auto recipient = read_negotiate_recipient(r.recipient);
  if (!recipient) co_return std::move(recipient.error());
  auto conversation = read_negotiate_conversation(r.conversation_id);
  if (!conversation) co_return std::move(conversation.error());
  HostedEnvelopeParts parts;
  parts.msg_type = type;
  parts.recipient = *recipient;
  parts.conversation_id = *conversation;
  parts.payload = negotiate_payload(r);
  if (auto refused = check_hosted_size(parts.payload)) co_return std::move(*refused);
  // Nothing new has to be told to the caller, who supplied the conversation id, so success has no
  // body.
  co_return co_await sign_and_queue(state, *token, std::move(parts), bare_response(204));
}

}  // namespace

boost::asio::awaitable<Response> hosted_negotiate_counter(ApiState state, Request req) {
  return hosted_counter_or_accept(std::move(state), std::move(req), kNegotiateCounterRequest,
                                  protocol::MsgType::COUNTER);
}

boost::asio::awaitable<Response> hosted_negotiate_accept(ApiState state, Request req) {
  return hosted_counter_or_accept(std::move(state), std::move(req), kNegotiateAcceptRequest,
                                  protocol::MsgType::ACCEPT);
}

}  // namespace api
