// What every send as the node shares ("/envelopes/send", the three
// negotiation steps, topic broadcasts) once the router has checked their
// tier (Tier::node_send): the send window of 120 per 60 s, the envelope
// size limit, and the hand-over to the node loop with the wait for its
// answer.
//
//   if (auto r = api::take_send_window(state)) co_return *r;
//   auto reply = co_await api::send_as_node(state, std::move(request));
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "api/http.hpp"
#include "api/state.hpp"
#include "protocol/envelope.hpp"

namespace api {

// True when the envelope built around a payload of `payload_len` bytes may be
// too large to be accepted anywhere, whatever the nonce, slot and timestamp
// the node gives it.
inline bool payload_too_large(std::size_t payload_len) {
  return protocol::max_cbor_size(payload_len) > protocol::kMaxEnvelopeSize;
}

// Counts the request in the send window; 429 "rate limit exceeded" when full.
std::optional<Response> take_send_window(const ApiState& state);

// The outcome of a hand-over to the node loop.
struct NodeLoopGone {};    // the outbound queue is closed
struct ReplyDropped {};    // the loop dropped the reply without an answer
using SendAsNodeResult = std::variant<SentConfirmation, base::Error /* the loop's refusal */, NodeLoopGone, ReplyDropped>;

// Puts the request on the outbound queue (waiting for room) and waits for
// the node loop's answer, without a time limit.
boost::asio::awaitable<SendAsNodeResult> send_as_node(const ApiState& state, protocol::MsgType msg_type,
                                                      const AgentId& recipient,
                                                      const protocol::ConversationId& conversation_id,
                                                      base::Bytes payload);

// The usual answers: 200 with the confirmation, 503 "node loop unavailable",
// 500 with the loop's refusal in its one-line form, 500 with `dropped_text`
// for a dropped reply.
Response send_result_response(const SendAsNodeResult& result, std::string_view dropped_text);

}  // namespace api
