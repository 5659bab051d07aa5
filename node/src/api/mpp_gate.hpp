// The MPP pay-gate in front of hosted sends and the hosted inbox: a hosted
// agent that has not paid its daily fee gets a 402 payment challenge.
//
//   if (auto refused = co_await api::check_mpp_gate(state, agent_hex)) co_return *refused;
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

// Nothing when the agent (64 lowercase hex digits) may pass, else the
// complete answer to return unchanged. With no gate configured every agent
// passes.
boost::asio::awaitable<std::optional<Response>> check_mpp_gate(ApiState state, std::string agent_id_hex);

}  // namespace api
