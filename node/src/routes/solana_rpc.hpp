// The handlers' Solana JSON-RPC client: one per call, on the endpoint the
// handler names (the mesh's `rpc_url` or the trading `trade_rpc_url`),
// through the node's one outbound HTTP client.
//
//   auto rpc = api::solana_rpc(state, state->config->trade_rpc_url);
//   if (!rpc) co_return ...;
//   auto hash = co_await (*rpc)->get_latest_blockhash();
#pragma once

#include <memory>
#include <string>

#include "api/state.hpp"
#include "base/error.hpp"
#include "solana/rpc_client.hpp"

namespace api {

// Fails with "no outbound HTTP client" when the state has none.
base::Result<std::shared_ptr<const solana::RpcClient>> solana_rpc(const ApiState& state, const std::string& url);

}  // namespace api
