// The MPP pay-gate in front of hosted sends and the hosted inbox: a hosted
// agent that has not paid its daily fee gets a 402 payment challenge.
//
//   if (auto refused = co_await api::check_mpp_gate(state, agent_hex)) co_return *refused;
//
// The refusal carries the challenge twice, as "X-MPP-" headers and as the
// body {"challenge":{"amount","expires_at","mint","recipient","reference"},
// "error":"payment_required"}. The agent pays, then proves the payment at
// POST "/mpp/verify" (mpp_routes.hpp) and passes for the next 86400 s.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "api/http.hpp"
#include "api/json_writer.hpp"
#include "api/state.hpp"

namespace api {

// Nothing when the agent (64 lowercase hex digits) may pass, else the
// complete answer to return unchanged. With no gate configured every agent
// passes.
boost::asio::awaitable<std::optional<Response>> check_mpp_gate(ApiState state, std::string agent_id_hex);

// Issues a challenge at the gate's clock: with `agent_id` (hex) only that
// agent's session may prove it, without it any hosted agent's. Nothing is
// stored, so no number of asks stops the next one; the only refusal is 503
// "payment table full", when the payment could not be recorded. The state
// must hold a gate configuration.
std::expected<services::mpp::MppChallenge, Response> issue_mpp_challenge(const ApiState& state,
                                                                         std::optional<std::string> agent_id);

// The challenge as a JSON object, keys in ascending order.
void write_mpp_challenge(JsonWriter& w, const services::mpp::MppChallenge& challenge);

}  // namespace api
