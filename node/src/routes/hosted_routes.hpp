// The hosted-agent routes: registration, the liveness probe, and the sends
// and negotiation steps a hosted agent makes with its bearer token. The node
// signs them with the agent's own key and queues them for the node loop,
// which sends them without answering; the routes answer once queued.
//
//   POST /hosted/register            -> {"agent_id":"<64 hex>","token":"<64 hex>"}
//   POST /hosted/send (Bearer token) {"msg_type":"DELIVER",...,"payload_hex":"..."} -> 204
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "api/http.hpp"
#include "api/json_record.hpp"
#include "api/state.hpp"
#include "protocol/envelope.hpp"

namespace api {

struct HostedSendRequest {
  std::string msg_type;
  std::optional<std::string> recipient;
  std::string conversation_id;
  std::string payload_hex;
};
extern const Record<HostedSendRequest> kHostedSendRequest;

// The hex digits of an envelope's largest size.
inline constexpr std::size_t kMaxPayloadHex = 2 * protocol::kMaxEnvelopeSize;

boost::asio::awaitable<Response> hosted_register(ApiState state, Request req);
boost::asio::awaitable<Response> hosted_ping(ApiState state, Request req);
boost::asio::awaitable<Response> hosted_send(ApiState state, Request req);
boost::asio::awaitable<Response> hosted_negotiate_propose(ApiState state, Request req);
boost::asio::awaitable<Response> hosted_negotiate_counter(ApiState state, Request req);
boost::asio::awaitable<Response> hosted_negotiate_accept(ApiState state, Request req);

}  // namespace api
