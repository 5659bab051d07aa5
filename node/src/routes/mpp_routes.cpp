#include "routes/mpp_routes.hpp"

#include "api/access.hpp"
#include "routes/hosted_session.hpp"
#include "api/json_writer.hpp"
#include "api/log.hpp"
#include "routes/mpp_gate.hpp"
#include "routes/solana_rpc.hpp"
#include "services/mpp_payment.hpp"

namespace api {

const Record<MppVerifyRequest> kMppVerifyRequest{"MppVerifyRequest",
                                                 {field("tx_sig", &MppVerifyRequest::tx_sig),
                                                  field("reference", &MppVerifyRequest::reference),
                                                  field("agent_id", &MppVerifyRequest::agent_id)}};

namespace {

Response not_enabled() { return json_error(404, "mpp not enabled"); }

// The agent of the hosted session a request's bearer token names, if any.
std::optional<std::string> session_agent(const ApiState& state, const Request& req) {
  auto token = resolve_hosted_token(req);
  if (!token) return std::nullopt;
  return hosted_agent_hex(*state->hosted_sessions, *token);
}

// The payment check on the mesh's RPC endpoint; no lock is held meanwhile.
boost::asio::awaitable<base::Result<bool>> verify_on_chain(ApiState state, services::mpp::MppProof proof,
                                                           services::mpp::MppChallenge challenge) {
  auto rpc = solana_rpc(state, state->config->rpc_url);
  if (!rpc) co_return std::unexpected(std::move(rpc.error()));
  co_return co_await services::mpp::verify_payment(**rpc, std::move(proof), std::move(challenge));
}

// The challenge a proof names, if this node issued it to `agent` or to
// nobody in particular and it is not past its 180 s; a challenge already
// proven counts as gone.
std::optional<services::mpp::MppChallenge> known_challenge(const ApiState& state, const std::string& reference,
                                                           const std::string& agent, std::uint64_t now) {
  auto challenge = state->mpp_key.read_reference(*state->mpp_gate, reference, agent);
  if (!challenge) return std::nullopt;
  const std::uint64_t lifetime = services::mpp::kChallengeLifetimeSecs;
  const std::uint64_t issued_at = challenge->expires_at < lifetime ? 0 : challenge->expires_at - lifetime;
  if (now > issued_at && now - issued_at > services::mpp::kChallengeRetentionSecs) return std::nullopt;
  if (state->mpp_paid.reference_used(challenge->reference)) return std::nullopt;
  return challenge;
}

}  // namespace

boost::asio::awaitable<Response> mpp_challenge(ApiState state, Request req) {
  if (!state->mpp_gate) co_return not_enabled();
  // Open to anyone; a hosted session's token keeps the challenge for its agent.
  auto challenge = issue_mpp_challenge(state, session_agent(state, req));
  if (!challenge) co_return std::move(challenge.error());
  JsonWriter w;
  write_mpp_challenge(w, *challenge);
  co_return json_response(200, std::move(w).take());
}

boost::asio::awaitable<Response> mpp_verify(ApiState state, Request req) {
  auto body = json_body(req, kMppVerifyRequest);
  if (!body) co_return std::move(body.error());
  if (!state->mpp_gate) co_return not_enabled();
  auto token = resolve_hosted_token(req);
  if (!token) co_return json_error(401, "missing Bearer token");
  // Only the session's presence counts here, not its age.
  auto agent = hosted_agent_hex(*state->hosted_sessions, *token);
  if (!agent) co_return json_error(401, "invalid token");
  if (*agent != body->agent_id) co_return json_error(403, "agent_id does not match token");

  // Nothing is spent by a failed proof: it can be retried until expiry.
  const std::uint64_t now = state->mpp_clock();
  auto challenge = known_challenge(state, body->reference, *agent, now);
  if (!challenge) co_return json_error(402, "challenge not found or expired");
  if (now > challenge->expires_at) co_return json_error(402, "challenge expired");
  // Asked before the network, and again when the payment is recorded.
  if (state->mpp_paid.signature_used(body->tx_sig)) co_return json_error(402, "payment verification failed");

  const std::string reference = challenge->reference;
  services::mpp::MppProof proof{body->tx_sig, reference};
  base::Result<bool> paid = co_await verify_on_chain(state, std::move(proof), std::move(*challenge));
  if (!paid) {
    kLog.warn("MPP verify_payment error: {}", paid.error().to_string());
    co_return json_error(500, "payment verification error");
  }
  if (!*paid) co_return json_error(402, "payment verification failed");

  const std::uint64_t paid_at = state->mpp_clock();
  // Refused when a concurrent proof with the same transaction, or of the
  // same challenge, won the race.
  using Acceptance = services::mpp::PaymentLedger::Acceptance;
  switch (state->mpp_paid.accept(*agent, body->tx_sig, reference, paid_at)) {
    case Acceptance::accepted:
      break;
    case Acceptance::transaction_used:
      co_return json_error(402, "payment verification failed");
    case Acceptance::reference_used:
      co_return json_error(402, "challenge not found or expired");
  }
  kLog.info("MPP payment accepted: agent={} tx={}", *agent, body->tx_sig);
  JsonWriter w;
  w.begin_object();
  w.field("paid_until", paid_at + services::mpp::kPaidPeriodSecs);
  w.end_object();
  co_return json_response(200, std::move(w).take());
}

}  // namespace api
