#include "routes/portfolio_routes.hpp"

#include "api/access.hpp"
#include "api/log.hpp"
#include "base/base58.hpp"
#include "http/solana_rpc_transport.hpp"
#include "services/portfolio.hpp"
#include "services/portfolio_balances.hpp"

namespace api {

boost::asio::awaitable<Response> portfolio_history(ApiState state, Request) {
  co_return json_response(200, services::portfolio_history_json(state->portfolio->snapshot()));
}

boost::asio::awaitable<Response> portfolio_balances(ApiState state, Request) {
  if (!state->http_client) co_return json_error(500, "Token accounts fetch failed: no outbound HTTP client");
  // The node's agent id is its Ed25519 public key, and so its wallet address.
  std::string wallet = base::base58::encode(base::ByteView(state->agent_id.data(), state->agent_id.size()));
  const solana::RpcClient rpc(std::make_shared<http::SolanaRpcTransport>(state->http_client, state->config->trade_rpc_url));
  auto balances = co_await services::fetch_portfolio_balances(rpc, std::move(wallet), kLog);
  if (!balances) {
    // The answer names the stage and then the RPC client's own account.
    const base::Error& e = balances.error();
    const char* what = e.kind() == services::BalancesErrc::token_parse ? "Token accounts JSON parse failed: "
                                                                        : "Token accounts fetch failed: ";
    co_return json_error(500, what + (e.cause() ? e.cause()->to_string() : e.message()));
  }
  co_return json_response(200, services::portfolio_balances_json(*balances));
}

}  // namespace api
