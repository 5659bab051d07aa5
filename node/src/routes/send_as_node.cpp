/*
 * Carries one message from an HTTP handler to the node loop and turns the outcome into a response.
 * The request takes a one-shot reply sender with it, and the coroutine waits on the receiving end.
 * A handler calls take_send_window first, then send_as_node, then send_result_response.
 */
#include "routes/send_as_node.hpp"

#include "api/access.hpp"

namespace api {

std::optional<Response> take_send_window(const ApiState& state) {
  if (!state->send_window.admit(now_secs())) return json_error(429, "rate limit exceeded");
  return std::nullopt;
}

boost::asio::awaitable<SendAsNodeResult> send_as_node(const ApiState& state, protocol::MsgType msg_type,
                                                      const AgentId& recipient,
                                                      const protocol::ConversationId& conversation_id,
                                                      base::Bytes payload) {
  auto [reply_tx, reply_rx] = make_oneshot<OutboundReply>(state->executor);
  OutboundRequest request;
  request.msg_type = msg_type;
  request.recipient = recipient;
  request.conversation_id = conversation_id;
  request.payload = std::move(payload);
  // The sender moves into the request, so if the loop discards it, the wait below ends empty.
  request.reply = std::move(reply_tx);
  auto queued = co_await state.send_outbound(std::move(request));
  if (!queued) co_return NodeLoopGone{};
  std::optional<OutboundReply> reply = co_await reply_rx.receive();
  if (!reply) co_return ReplyDropped{};
  // The outer optional says whether an answer came; the inner result says whether the loop
  // accepted.
  if (!*reply) co_return std::move(reply->error());
  co_return std::move(**reply);
}

Response send_result_response(const SendAsNodeResult& result, std::string_view dropped_text) {
  if (const auto* sent = std::get_if<SentConfirmation>(&result)) return json_response(200, to_json(*sent));
  if (const auto* error = std::get_if<base::Error>(&result)) return json_error(500, error->to_string());
  if (std::holds_alternative<NodeLoopGone>(result)) return json_error(503, "node loop unavailable");
  // Only ReplyDropped is left here.
  return json_error(500, dropped_text);
}

}  // namespace api
