/*
 * Decides whether a hosted agent may pass the pay-gate and, if not, builds the payment demand it
 * gets back. The check asks the ledger of paid agents first and mints a challenge only on a
 * refusal. The same issuing and JSON-writing steps also serve code outside the gate that hands out
 * challenges.
 */
#include "routes/mpp_gate.hpp"

#include <fmt/format.h>

namespace api {

std::expected<services::mpp::MppChallenge, Response> issue_mpp_challenge(const ApiState& state,
                                                                         std::optional<std::string> agent_id) {
  // One clock reading serves both the room check and the challenge, so both refer to the same
  // instant.
  const std::uint64_t now = state->mpp_clock();
  if (!state->mpp_paid.has_room(now)) return std::unexpected(json_error(503, "payment table full"));
  return state->mpp_key.generate_challenge(*state->mpp_gate, now, agent_id);
}

void write_mpp_challenge(JsonWriter& w, const services::mpp::MppChallenge& challenge) {
  w.begin_object();
  w.field("amount", challenge.amount);
  w.field("expires_at", challenge.expires_at);
  w.field("mint", challenge.mint);
  w.field("recipient", challenge.recipient);
  w.field("reference", challenge.reference);
  w.end_object();
}

boost::asio::awaitable<std::optional<Response>> check_mpp_gate(ApiState state, std::string agent_id_hex) {
  if (!state->mpp_gate) co_return std::nullopt;
  // This has to come before the challenge is issued, because the agent's id is moved away there.
  if (state->mpp_paid.covers(agent_id_hex, state->mpp_clock())) co_return std::nullopt;

  // Every refusal issues a new challenge; earlier ones stay good until they
  // expire, so an agent already paying one of them is not cut off.
  auto issued = issue_mpp_challenge(state, std::move(agent_id_hex));
  if (!issued) co_return std::move(issued.error());
  const services::mpp::MppChallenge& challenge = *issued;
  JsonWriter w;
  w.begin_object();
  // Written before "error" to keep the body's keys in ascending order.
  w.key("challenge");
  write_mpp_challenge(w, challenge);
  w.field("error", "payment_required");
  w.end_object();
  Response r = json_response(402, std::move(w).take());
  // The headers repeat the body's values from the same challenge, so the two copies cannot differ.
  r.headers.push_back({"X-MPP-Recipient", challenge.recipient});
  r.headers.push_back({"X-MPP-Amount", fmt::format("{}", challenge.amount)});
  r.headers.push_back({"X-MPP-Mint", challenge.mint});
  r.headers.push_back({"X-MPP-Reference", challenge.reference});
  r.headers.push_back({"X-MPP-Expires", fmt::format("{}", challenge.expires_at)});
  co_return r;
}

}  // namespace api
