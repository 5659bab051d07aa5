// SolanaRpcTransport: the Solana JSON-RPC client's POSTs, sent by the
// node's outbound client to one endpoint URL.
//
//   auto rpc = std::make_shared<solana::RpcClient>(
//       std::make_shared<http::SolanaRpcTransport>(client, config.rpc_url));
//   auto slot = co_await rpc->get_slot();
//
// The URL is read once; an unusable one fails every call with the reason.
// No address rule applies: the operator chooses the endpoint, and a local
// validator is a usual one.
#pragma once

#include <memory>
#include <string>

#include "http/client.hpp"
#include "solana/rpc_client.hpp"

namespace http {

// JSON-RPC answers (a wallet's token accounts, a parsed transaction) run
// larger than most bodies the node reads.
inline constexpr size_t kMaxRpcReply = 32 * 1024 * 1024;

class SolanaRpcTransport final : public solana::RpcTransport {
 public:
  SolanaRpcTransport(std::shared_ptr<const Client> client, std::string url);

  boost::asio::awaitable<base::Result<solana::RpcReply>> post_json(std::string body,
                                                                   std::chrono::milliseconds limit) const override;

 private:
  std::shared_ptr<const Client> client_;
  std::string text_;
  base::Result<Url> url_;
};

}  // namespace http
