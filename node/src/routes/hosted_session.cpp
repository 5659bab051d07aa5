/*
 * Creates hosted sessions, looks them up and signs with them, all on one table keyed by token.
 * Registration and signing take the exclusive lock because they insert, erase or advance counters.
 * The two look-ups share the lock and leave expired entries where they are; such an entry goes at
 * the next registration or when its token is used to sign.
 */
#include "routes/hosted_session.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace api {
namespace {

void fill_random(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked: if 20 of 32 arrive, `out` moves on by 20 and
    // the loop asks for the other 12. A call interrupted by a signal is simply repeated.
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without randomness no key or token may be made; carrying on with
      // predictable bytes would hand out guessable credentials.
      std::abort();
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace

std::array<std::uint8_t, 32> os_random_32() {
  std::array<std::uint8_t, 32> out{};
  fill_random(out.data(), out.size());
  return out;
}

protocol::ConversationId os_random_16() {
  protocol::ConversationId out{};
  fill_random(out.data(), out.size());
  return out;
}

Response hosted_refusal_response(HostedRefusal refusal) {
  switch (refusal) {
    case HostedRefusal::at_capacity:
      return json_error(503, "host at capacity");
    case HostedRefusal::invalid_token:
      return json_error(401, "invalid token");
    case HostedRefusal::session_expired:
      return json_error(401, "session expired");
    case HostedRefusal::rate_limited:
      return json_error(429, "rate limit exceeded");
  }
  // Reached only by a value outside the enumerators, since each of the four returns above.
  return json_error(500, "internal error");
}

std::expected<HostedRegistration, HostedRefusal> add_hosted_session(HostedSessionTable& table, std::uint64_t now) {
  // Held to the end, so the capacity test and the insertion are one step: with one place left, two
  // concurrent registrations cannot both take it.
  std::unique_lock lock(table.mutex);
  // Purged before counting, so that expired sessions do not hold places against the capacity.
  table.remove_expired(now);
  if (table.sessions.size() >= HostedSessionTable::kCapacity) return std::unexpected(HostedRefusal::at_capacity);

  protocol::ed25519::Seed seed = os_random_32();
  auto key = protocol::ed25519::SigningKey::from_seed(seed);
  // Writing through volatile keeps the compiler from dropping the wipe of a buffer that is not
  // read again.
  for (auto& b : seed) *static_cast<volatile std::uint8_t*>(&b) = 0;
  const AgentId agent_id = key.public_key();
  const std::string token = base::to_hex(os_random_32());

  HostedSession session{agent_id, std::move(key), now, 0, RateWindow{now, 0}};
  table.sessions.insert_or_assign(token, std::move(session));
  return HostedRegistration{base::to_hex(agent_id), token};
}

std::expected<protocol::Envelope, HostedRefusal> sign_hosted_envelope(HostedSessionTable& table,
                                                                      const std::string& token,
                                                                      std::uint64_t now, std::uint64_t slot,
                                                                      HostedEnvelopeParts parts) {
  std::unique_lock lock(table.mutex);
  auto it = table.sessions.find(token);
  if (it == table.sessions.end()) return std::unexpected(HostedRefusal::invalid_token);
  if (it->second.expired(now)) {
    table.sessions.erase(it);  // the key's secret is wiped as it goes
    return std::unexpected(HostedRefusal::session_expired);
  }
  HostedSession& s = it->second;
  // Refused before the nonce moves, so rate-limited attempts leave no gap in the nonces.
  if (!s.rate_window.admit(HostedSession::kRateLimit, now)) return std::unexpected(HostedRefusal::rate_limited);
  // Starts from 0 at registration, so a session's first envelope carries nonce 1.
  ++s.nonce;
  // Built while the lock is held, because `s` refers into the table and another thread could
  // otherwise erase it.
  return protocol::Envelope::build(parts.msg_type, s.agent_id, parts.recipient, slot, s.nonce, parts.conversation_id,
                                   std::move(parts.payload), s.signing_key);
}

std::optional<std::string> hosted_agent_hex(HostedSessionTable& table, const std::string& token) {
  std::shared_lock lock(table.mutex);
  auto it = table.sessions.find(token);
  if (it == table.sessions.end()) return std::nullopt;
  return base::to_hex(it->second.agent_id);
}

HostedLookupResult lookup_hosted_session(HostedSessionTable& table, const std::string& token, std::uint64_t now) {
  std::shared_lock lock(table.mutex);
  auto it = table.sessions.find(token);
  if (it == table.sessions.end()) return {HostedLookup::absent, {}};
  if (it->second.expired(now)) return {HostedLookup::expired, {}};
  return {HostedLookup::live, base::to_hex(it->second.agent_id)};
}

}  // namespace api
