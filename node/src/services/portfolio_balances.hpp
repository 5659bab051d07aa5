// The live balances of the node's own Solana wallet: its SOL, then every
// SPL token account with a positive amount, as the trading RPC endpoint
// reports them.
//
//   const solana::RpcClient rpc(transport_to_trade_rpc);
//   auto balances = co_await services::fetch_portfolio_balances(rpc, wallet_b58, kLog);
//   if (balances) body = services::portfolio_balances_json(*balances);
//
// The SOL call never fails the whole: without it the tokens are still
// answered. The token call does, since an empty list would read as a wallet
// that holds nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "solana/rpc_client.hpp"

namespace services {

// The wrapped-SOL mint, under which the wallet's lamports are shown.
inline constexpr std::string_view kNativeSolMint = "So11111111111111111111111111111111111111112";

struct TokenBalance {
  std::string mint;    // base58
  double amount = 0;   // whole token units
  std::uint8_t decimals = 0;
  bool operator==(const TokenBalance&) const = default;
};

struct PortfolioBalances {
  std::vector<TokenBalance> tokens;  // SOL first when it is above 0
};

// The kinds of a failed fetch; the RPC client's error is the cause.
enum class BalancesErrc {
  token_fetch = 1,  // no reply to the token call, or the endpoint refused it
  token_parse,      // the token call's reply is not JSON
};
std::string_view name_of(BalancesErrc kind);
std::error_code make_error_code(BalancesErrc kind);

// Reads the wallet's SOL balance and token accounts, one call after the
// other. Skipped token accounts and a failed SOL call are logged on `log`.
boost::asio::awaitable<base::Result<PortfolioBalances>> fetch_portfolio_balances(
    const solana::RpcClient& rpc, std::string wallet, const base::Logger& log);

// The balances of a getTokenAccountsByOwner result list ("jsonParsed"):
// accounts with a positive numeric uiAmount and a text mint, in order.
std::vector<TokenBalance> token_balances(const nlohmann::json& accounts, const base::Logger& log);

// {"tokens":[{"mint","amount","decimals"},...]} in compact form.
std::string portfolio_balances_json(const PortfolioBalances& balances);

}  // namespace services

template <>
struct std::is_error_code_enum<services::BalancesErrc> : std::true_type {};
