// The 8004 agent registry routes: GET "/registry/8004/info" describes the
// registry the node works against; register-prepare builds the register
// transaction for an owner key held elsewhere, register-submit adds that
// owner's signature and broadcasts it, and register-local registers with the
// node's own key in one step.
//
//   POST /registry/8004/register-prepare {"owner_pubkey":"<base58>","agent_uri":"https://..."}
//   -> 200 {"asset_pubkey":"...","message_b64":"...","signing_hint":"...","transaction_b64":"..."}
//   POST /registry/8004/register-submit {"transaction_b64":"...","owner_signature_b64":"..."}
//   -> 200 {"explorer":"https://explorer.solana.com/tx/...","signature":"..."}
//
// The node keeps nothing of a registration but the two rate windows' counts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "api/http.hpp"
#include "api/json_record.hpp"
#include "api/state.hpp"

namespace api {

struct RegisterPrepareRequest {
  std::string owner_pubkey;
  std::optional<std::string> agent_uri;
};
struct RegisterSubmitRequest {
  std::string transaction_b64;
  std::string owner_signature_b64;
};
struct RegisterLocalRequest {
  std::optional<std::string> agent_uri;
};
extern const Record<RegisterPrepareRequest> kRegisterPrepareRequest;
extern const Record<RegisterSubmitRequest> kRegisterSubmitRequest;
extern const Record<RegisterLocalRequest> kRegisterLocalRequest;

// Longer transaction text is refused before it is decoded.
inline constexpr std::size_t kMaxTransactionB64 = 3300;
inline constexpr std::size_t kMaxPrepareUriBytes = 256;

boost::asio::awaitable<Response> registry_8004_info(ApiState state, Request req);
boost::asio::awaitable<Response> registry_8004_register_prepare(ApiState state, Request req);
boost::asio::awaitable<Response> registry_8004_register_submit(ApiState state, Request req);
boost::asio::awaitable<Response> registry_8004_register_local(ApiState state, Request req);

}  // namespace api
