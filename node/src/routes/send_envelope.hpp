// POST "/envelopes/send": the agent application sends one envelope of almost
// any type under the node's identity.
//
// The node loop builds, signs and sends it and answers with its nonce and
// payload hash. A DELIVER's bytes are wrapped into a DELIVER payload, or,
// above kDeliverOffloadThreshold on a node with a blob store, stored there
// and sent as their URI; a
// FEEDBACK given as a small JSON object ({"score": 80, "outcome":
// "positive"}) becomes a FEEDBACK payload about the request's recipient.
//
//   POST /envelopes/send {"msg_type":"PROPOSE","recipient":"<64 hex>",
//                         "conversation_id":"<32 hex>","payload_b64":"..."}
//   -> 200 {"nonce":7,"payload_hash":"<64 hex>"}
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "api/http.hpp"
#include "api/json_record.hpp"
#include "api/state.hpp"
#include "protocol/envelope.hpp"

namespace api {

struct SendEnvelopeRequest {
  std::string msg_type;
  std::optional<std::string> recipient;
  std::string conversation_id;
  std::string payload_b64;
};
extern const Record<SendEnvelopeRequest> kSendEnvelopeRequest;

// The base64 length of an envelope's largest size: longer text is refused
// before decoding.
inline constexpr std::size_t kMaxPayloadB64 = 4 * ((protocol::kMaxEnvelopeSize + 2) / 3);
static_assert(kMaxPayloadB64 == 87384);
// DELIVER bytes above this many go to the blob store when the node has one.
inline constexpr std::size_t kDeliverOffloadThreshold = 49152;

boost::asio::awaitable<Response> send_envelope(ApiState state, Request req);

// The FEEDBACK shortcut's reading of a JSON document: the score clamped to
// -100..100 (0 unless an integer in the signed 64-bit range) and the outcome
// (2 "positive", 0 "negative", 1 anything else). None when the bytes are not
// one JSON document beginning with '{'.
struct FeedbackShortcut {
  std::int8_t score = 0;
  std::uint8_t outcome = 1;
};
std::optional<FeedbackShortcut> read_feedback_shortcut(base::ByteView bytes);

}  // namespace api
