/*
 * Fetches a wallet's lamports and then its SPL token accounts over RPC, and joins both into one
 * token list that can be written as JSON. The SOL entry goes in first, and a failure there is only
 * logged, while a failed token call ends the fetch with an error whose kind tells a reply that is
 * not JSON from other failures. A token account without a usable amount or mint is skipped and the
 * rest are kept.
 */
#include "services/portfolio_balances.hpp"

#include <limits>

namespace services {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Returns a pointer into `doc`, valid only while `doc` lives unchanged, or null as soon as a step
// is not an object or lacks the key.
const json* path(const json& doc, std::initializer_list<std::string_view> keys) {
  const json* at = &doc;
  for (auto key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// An absent, non-integer or out-of-range value gives 0: 255 is kept, 256 and -1 are not. Unsigned
// values are read apart because a huge one could turn negative as int64.
std::uint8_t decimals_of(const json* d) {
  if (d == nullptr || !d->is_number_integer()) return 0;
  if (d->is_number_unsigned()) {
    const auto v = d->get<std::uint64_t>();
    return v <= std::numeric_limits<std::uint8_t>::max() ? static_cast<std::uint8_t>(v) : 0;
  }
  const auto v = d->get<std::int64_t>();
  return v >= 0 && v <= std::numeric_limits<std::uint8_t>::max() ? static_cast<std::uint8_t>(v) : 0;
}

}  // namespace

std::vector<TokenBalance> token_balances(const json& accounts, const base::Logger& log) {
  std::vector<TokenBalance> out;
  if (!accounts.is_array()) return out;
  for (const auto& account : accounts) {
    const json* info = path(account, {"account", "data", "parsed", "info"});
    // A JSON null stands in for missing info, so the amount lookup fails and the account takes the
    // same warn-and-skip path.
    const json empty;
    if (info == nullptr) info = &empty;
    const json* ui_amount = path(*info, {"tokenAmount", "uiAmount"});
    if (ui_amount == nullptr || !ui_amount->is_number()) {
      log.warn("portfolio: skipping token account with missing/non-float uiAmount");
      continue;
    }
    const double amount = ui_amount->get<double>();
    // Zero balances are dropped without a log line, before the mint is looked at.
    if (!(amount > 0)) continue;
    const json* mint = path(*info, {"mint"});
    if (mint == nullptr || !mint->is_string()) {
      log.warn("portfolio: skipping token account with missing mint field");
      continue;
    }
    out.push_back({mint->get<std::string>(), amount, decimals_of(path(*info, {"tokenAmount", "decimals"}))});
  }
  return out;
}

std::string_view name_of(BalancesErrc kind) {
  switch (kind) {
    case BalancesErrc::token_fetch:
      return "token_fetch";
    case BalancesErrc::token_parse:
      return "token_parse";
  }
  return "unknown";
}

std::error_code make_error_code(BalancesErrc kind) {
  // Static, because an error_code keeps only a pointer to its category and compares categories by
  // address.
  static const base::KindCategory<BalancesErrc> category("portfolio_balances", name_of);
  return {static_cast<int>(kind), category};
}

asio::awaitable<base::Result<PortfolioBalances>> fetch_portfolio_balances(
    const solana::RpcClient& rpc, std::string wallet, const base::Logger& log) {
  PortfolioBalances out;
  auto lamports = co_await rpc.get_balance(wallet);
  if (!lamports) {
    log.error("Failed to fetch SOL balance: {}", lamports.error().to_string());
  } else if (*lamports && **lamports > 0) {
    // 1500000000 lamports become 1.5 SOL. A reply without a value, or of 0, adds no entry and logs
    // nothing.
    out.tokens.push_back({std::string(kNativeSolMint), **lamports / 1e9, 9});
  }

  // The last use of `wallet`, so it can be moved; the balance call before had to leave it intact.
  auto accounts = co_await rpc.get_token_accounts_by_owner(std::move(wallet));
  if (!accounts) {
    if (solana::rpc_error_kind(accounts.error()) == solana::RpcErrorKind::not_json)
      co_return base::fail(base::Error("token accounts reply is not JSON", std::move(accounts.error()))
                               .with_kind(BalancesErrc::token_parse));
    co_return base::fail(
        base::Error("token accounts fetch failed", std::move(accounts.error())).with_kind(BalancesErrc::token_fetch));
  }
  auto tokens = token_balances(*accounts, log);
  out.tokens.insert(out.tokens.end(), std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
  co_return out;
}

std::string portfolio_balances_json(const PortfolioBalances& balances) {
  // The ordered type keeps keys as inserted; plain nlohmann::json would sort them.
  nlohmann::ordered_json tokens = nlohmann::ordered_json::array();
  for (const auto& t : balances.tokens) {
    nlohmann::ordered_json j;
    j["mint"] = t.mint;
    j["amount"] = t.amount;
    j["decimals"] = t.decimals;
    tokens.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["tokens"] = std::move(tokens);
  return j.dump();
}

}  // namespace services
