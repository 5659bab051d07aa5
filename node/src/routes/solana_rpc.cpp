/*
 * Layers a new RPC client over a new transport for the given URL, after checking that the node can
 * make outbound calls.
 */
#include "routes/solana_rpc.hpp"

#include "http/solana_rpc_transport.hpp"

namespace api {

base::Result<std::shared_ptr<const solana::RpcClient>> solana_rpc(const ApiState& state, const std::string& url) {
  if (!state->http_client) return base::fail("no outbound HTTP client");
  return std::make_shared<const solana::RpcClient>(std::make_shared<http::SolanaRpcTransport>(state->http_client, url));
}

}  // namespace api
