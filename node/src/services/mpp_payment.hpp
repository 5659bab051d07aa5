// Whether a Solana transaction pays an MPP challenge: fetched by signature
// from the mesh's JSON-RPC endpoint (getTransaction, "jsonParsed"), it must
// have succeeded, list the challenge's reference among its accounts, and
// hold an SPL Token transfer of at least the challenge's amount into the
// challenge's recipient account, at top level or among the inner
// instructions of a program it called.
//
//   solana::RpcClient rpc(std::make_shared<http::SolanaRpcTransport>(client, rpc_url));
//   auto paid = co_await services::mpp::verify_payment(rpc, {tx_sig, reference}, challenge);
//   // *paid: true (paid), false (not, or not yet confirmed); an error: the
//   // endpoint failed or answered something that is not a transaction
//
// The node trusts its RPC endpoint: what it answers is what happened on chain.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.hpp"
#include "services/mpp.hpp"
#include "solana/rpc_client.hpp"

namespace services::mpp {

struct MppProof {
  std::string tx_sig;     // base58 transaction signature
  std::string reference;  // base58, the challenge's reference
};

// One getTransaction call (15 s). Errors: the RPC client's (kinds transport,
// not_json, rpc_error; any "error" member fails, null included), and "no
// accountKeys in transaction". A missing or null result is false.
boost::asio::awaitable<base::Result<bool>> verify_payment(const solana::RpcClient& rpc, MppProof proof,
                                                          MppChallenge challenge);

// The decision on a fetched transaction (getTransaction's "result" member,
// not null): the rules above. Error: "no accountKeys in transaction".
base::Result<bool> transaction_pays(const nlohmann::json& transaction, const MppChallenge& challenge);

}  // namespace services::mpp
