// POST "/negotiate/propose", "/negotiate/counter" and "/negotiate/accept":
// negotiation steps under the node's own identity, sent by the node loop as
// bilateral requests to the counterparty.
//
//   POST /negotiate/propose {"recipient":"<64 hex>","message":"hi"}
//   -> 200 {"conversation_id":"<32 hex>","nonce":3,"payload_hash":"<64 hex>"}
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "api/http.hpp"
#include "api/json_record.hpp"
#include "routes/negotiate.hpp"
#include "api/state.hpp"

namespace api {

extern const Record<NegotiateProposeRequest> kNegotiateProposeRequest;
extern const Record<NegotiateCounterRequest> kNegotiateCounterRequest;
extern const Record<NegotiateAcceptRequest> kNegotiateAcceptRequest;

// The node's own steps refuse longer messages; hosted agents' do not.
inline constexpr std::size_t kMaxNegotiateMessage = 4096;

boost::asio::awaitable<Response> negotiate_propose(ApiState state, Request req);
boost::asio::awaitable<Response> negotiate_counter(ApiState state, Request req);
boost::asio::awaitable<Response> negotiate_accept(ApiState state, Request req);

// Checks shared with the hosted steps. Each answers 400 with its text.
// "round {} is out of range [1, {}]"
std::optional<Response> check_counter_round(const NegotiateCounterRequest& r);
// "recipient: invalid hex or not 32 bytes"
std::expected<AgentId, Response> read_negotiate_recipient(const std::string& hex);
// "conversation_id: invalid hex or not 16 bytes"
std::expected<protocol::ConversationId, Response> read_negotiate_conversation(const std::string& hex);

}  // namespace api
