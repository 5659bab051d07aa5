// RpcClient: Solana JSON-RPC calls, over a transport the program supplies
// (one POST of a JSON body within a time limit), so that this library knows
// nothing of sockets, TLS or address rules.
//
//   solana::RpcClient rpc(transport);   // the node's is an HTTP(S) POST
//   auto slot = co_await rpc.get_slot();
//   auto hash = co_await rpc.get_latest_blockhash();
//
// Every request body is {"id","jsonrpc":"2.0","method","params"}, written
// compactly with its keys in that (sorted) order. Each call has its own time
// limit and id, and its own rule for HTTP statuses and for an "error"
// member, as the callers of each method rely on; the comments say which.
// Errors carry an `RpcErrorKind` (see `rpc_error_kind`).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace solana {

struct RpcReply {
  unsigned status = 0;  // the HTTP status
  std::string body;
};

class RpcTransport {
 public:
  virtual ~RpcTransport() = default;
  // POSTs `body` as JSON to the endpoint; the whole exchange within `limit`.
  // An error means no reply arrived (no connection, the limit, a broken
  // answer); any status is a reply. May be called from several tasks at once.
  virtual boost::asio::awaitable<base::Result<RpcReply>> post_json(std::string body,
                                                                   std::chrono::milliseconds limit) const = 0;
};

enum class RpcErrorKind {
  transport = 1,  // no reply arrived
  http_status,  // a status outside 200..299 where the call requires one
  not_json,     // the reply body is not JSON (or not an object where one is needed)
  rpc_error,    // the reply holds an "error" member
  bad_result,   // the result is missing or not of the expected form
};
std::string_view name_of(RpcErrorKind kind);
std::error_code make_error_code(RpcErrorKind kind);
std::optional<RpcErrorKind> rpc_error_kind(const base::Error& e);

inline constexpr std::chrono::milliseconds kGetSlotLimit{30000};
inline constexpr std::chrono::milliseconds kBlockhashLimit{10000};
inline constexpr std::chrono::milliseconds kSendTransactionLimit{30000};
inline constexpr std::chrono::milliseconds kGetTransactionLimit{15000};
inline constexpr std::chrono::milliseconds kBalanceLimit{10000};
inline constexpr std::chrono::milliseconds kTokenAccountsLimit{15000};

class RpcClient {
 public:
  using Hash = std::array<uint8_t, 32>;

  explicit RpcClient(std::shared_ptr<const RpcTransport> transport);

  // One POST of a request body, whatever the reply.
  boost::asio::awaitable<base::Result<RpcReply>> post(std::string_view method, nlohmann::json params, uint64_t id,
                                                      std::chrono::milliseconds limit) const;

  // The generic call, strict: the status must be 2xx, the body a JSON
  // object without a non-null "error" and with a "result", which is
  // returned. The id is the client's next.
  boost::asio::awaitable<base::Result<nlohmann::json>> call(std::string_view method, nlohmann::json params,
                                                            std::chrono::milliseconds limit);

  // getSlot at the "finalized" commitment, strict as `call`, within 30 s:
  // the result must be an unsigned integer.
  boost::asio::awaitable<base::Result<uint64_t>> get_slot();

  // getLatestBlockhash at "confirmed", id 1, within 10 s. The status is not
  // looked at; an "error" member (any value) fails before "result" is read;
  // result.value.blockhash must be base58 of 32 bytes.
  boost::asio::awaitable<base::Result<Hash>> get_latest_blockhash() const;

  // sendTransaction of a base64 wire transaction, preflight at "confirmed",
  // id 1, within 30 s; status not looked at. The signature as answered.
  boost::asio::awaitable<base::Result<std::string>> send_transaction(std::string transaction_b64) const;

  // getTransaction with "jsonParsed" encoding at "confirmed" (versions up
  // to 0), id 1, within 15 s; status not looked at; any "error" member
  // (null included) fails. The "result" member, null when absent.
  boost::asio::awaitable<base::Result<nlohmann::json>> get_transaction(std::string signature) const;

  // getBalance of a wallet (base58), id 1, within 10 s. Only a transport
  // failure is an error; neither the status nor an "error" member is
  // looked at. The lamports when result.value is a number, else nothing.
  boost::asio::awaitable<base::Result<std::optional<double>>> get_balance(std::string wallet) const;

  // getTokenAccountsByOwner of a wallet for the SPL Token program,
  // "jsonParsed", id 2, within 15 s. Transport failures, bodies that are
  // not JSON and a non-null "error" member are errors (kinds transport,
  // not_json, rpc_error: "RPC error {...}"); the status is not looked at.
  // result.value, null when absent.
  boost::asio::awaitable<base::Result<nlohmann::json>> get_token_accounts_by_owner(std::string wallet) const;

 private:
  std::shared_ptr<const RpcTransport> transport_;
  // Calls may start on any thread of the runtime.
  std::atomic<uint64_t> next_id_{1};
};

}  // namespace solana

template <>
struct std::is_error_code_enum<solana::RpcErrorKind> : std::true_type {};
