// The hosted-session table as the hosted routes use it: registration, the
// session step every hosted send ends with, and the look-ups of the pay-gate
// and the hosted inbox.
//
// Each function takes the time as an argument (the routes pass
// `api::now_secs()`), so expiry and windows can be driven by a hand-moved
// clock in tests.
//
//   auto reg = api::add_hosted_session(*state->hosted_sessions, now);
//   auto env = api::sign_hosted_envelope(*state->hosted_sessions, token, now, slot, parts);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

enum class HostedRefusal {
  at_capacity,      // 503 "host at capacity"
  invalid_token,    // 401 "invalid token"
  session_expired,  // 401 "session expired"
  rate_limited,     // 429 "rate limit exceeded"
};

// The status and {"error": ...} answer of a refusal.
Response hosted_refusal_response(HostedRefusal refusal);

struct HostedRegistration {
  std::string agent_id;  // 64 lowercase hex digits
  std::string token;     // 64 lowercase hex digits, the agent's only credential
};

// Registration after its window: purges expired sessions, refuses when
// 10,000 or more remain, else makes a key and a token from the operating
// system's random source and inserts the session.
std::expected<HostedRegistration, HostedRefusal> add_hosted_session(HostedSessionTable& table, std::uint64_t now);

// What a hosted route wants signed.
struct HostedEnvelopeParts {
  protocol::MsgType msg_type = protocol::MsgType::ADVERTISE;
  AgentId recipient{};
  protocol::ConversationId conversation_id{};
  base::Bytes payload;
};

// The session step: under the table's write lock, looks the token up,
// removes an expired session, applies the session's own window (60 per 60 s),
// takes the next nonce and signs the envelope with the session's key. The
// count and nonce are spent even if the envelope is never queued afterwards.
std::expected<protocol::Envelope, HostedRefusal> sign_hosted_envelope(HostedSessionTable& table,
                                                                      const std::string& token,
                                                                      std::uint64_t now, std::uint64_t slot,
                                                                      HostedEnvelopeParts parts);

// The agent id (64 lowercase hex digits) of a token's session, expired or
// not, under the read lock; none when the token names no session.
std::optional<std::string> hosted_agent_hex(HostedSessionTable& table, const std::string& token);

// The hosted inbox's look-up: the agent id of a live session, without
// removing anything.
enum class HostedLookup { live, absent, expired };
struct HostedLookupResult {
  HostedLookup state = HostedLookup::absent;
  std::string agent_id;  // set when live
};
HostedLookupResult lookup_hosted_session(HostedSessionTable& table, const std::string& token, std::uint64_t now);

// 32 bytes from the operating system's random source.
std::array<std::uint8_t, 32> os_random_32();
// 16 bytes from the operating system's random source (new conversation ids).
protocol::ConversationId os_random_16();

}  // namespace api
