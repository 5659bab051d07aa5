// SolanaRpc: the JSON-RPC calls the node core makes to its Solana endpoint
// (getSlot, at the "finalized" commitment), over http or https.
//
//   SolanaRpc rpc(ex, "https://api.mainnet-beta.solana.com", std::chrono::seconds(30));
//   auto slot = co_await rpc.get_slot();
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace node {

class SolanaRpc {
 public:
  SolanaRpc(boost::asio::any_io_executor ex, std::string url, std::chrono::milliseconds timeout);
  ~SolanaRpc();

  // One getSlot call; fails on transport errors, the time limit, an RPC
  // error or an answer that is not an unsigned slot number.
  boost::asio::awaitable<base::Result<uint64_t>> get_slot();
  // A POST of one JSON-RPC body; returns the "result" member's JSON text.
  boost::asio::awaitable<base::Result<std::string>> call(std::string body);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace node
