/*
 * Tests the hosted session table directly, with the time passed in as a plain number so that
 * expiry and rate windows can be checked to the second. Registration adds a session with its own
 * key, token, nonce and window. Signing looks the session up by token, refuses or removes it if
 * needed, and otherwise returns a signed envelope with the next nonce. Looking up for the inbox
 * reads the same entry but changes nothing.
 */
#include "routes/hosted_session.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace {

constexpr std::uint64_t T = 1'700'000'000;
constexpr std::uint64_t kWeek = 604800;

// Returns equal contents at each call, so a test can compare an envelope with a fresh copy.
api::HostedEnvelopeParts parts() {
  api::HostedEnvelopeParts p;
  p.msg_type = protocol::MsgType::PROPOSE;
  p.recipient.fill(0xaa);
  p.payload = {1, 2, 3};
  return p;
}

TEST(HostedSession, RegistrationMakesKeyAndToken) {
  api::HostedSessionTable table;
  auto a = api::add_hosted_session(table, T);
  auto b = api::add_hosted_session(table, T);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->token.size(), 64u);
  EXPECT_EQ(a->agent_id.size(), 64u);
  EXPECT_NE(a->token, b->token);
  EXPECT_NE(a->agent_id, b->agent_id);
  const auto& s = table.sessions.at(a->token);
  EXPECT_EQ(base::to_hex(s.agent_id), a->agent_id);
  // The agent id is the public key itself, which is why an envelope can be verified from its
  // sender alone.
  EXPECT_EQ(s.signing_key.public_key(), s.agent_id);
  EXPECT_EQ(s.created_at, T);
  EXPECT_EQ(s.nonce, 0u);
}

TEST(HostedSession, ExpiresAfterSevenDaysWithAHandMovedClock) {
  api::HostedSessionTable table;
  auto reg = api::add_hosted_session(table, T);
  ASSERT_TRUE(reg);
  // The session is live up to an age of 604799 seconds and expired at 604800. For a time before
  // its creation, plain unsigned subtraction would wrap to a huge age, so such an age has to count
  // as 0. These rows come after the expired one and also show that the look-up kept the entry.
  const struct {
    std::uint64_t now;
    api::HostedLookup inbox_view;
  } views[] = {
      {T, api::HostedLookup::live},
      {T + kWeek - 1, api::HostedLookup::live},
      {T + kWeek, api::HostedLookup::expired},
      {T - 1000, api::HostedLookup::live},  // clock set back: age 0
      {0, api::HostedLookup::live},         // clock before 1970
  };
  for (const auto& v : views) {
    EXPECT_EQ(api::lookup_hosted_session(table, reg->token, v.now).state, v.inbox_view) << v.now;
  }
  // The inbox view never removes; a send does.
  EXPECT_TRUE(api::sign_hosted_envelope(table, reg->token, T + kWeek - 1, 0, parts()).has_value());
  auto expired = api::sign_hosted_envelope(table, reg->token, T + kWeek, 0, parts());
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), api::HostedRefusal::session_expired);
  auto gone = api::sign_hosted_envelope(table, reg->token, T + kWeek, 0, parts());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), api::HostedRefusal::invalid_token);
  // Time T was within the session's life, so absent here means that the entry is really gone.
  EXPECT_EQ(api::lookup_hosted_session(table, reg->token, T).state, api::HostedLookup::absent);
}

TEST(HostedSession, WindowAndNoncePerSession) {
  api::HostedSessionTable table;
  auto a = api::add_hosted_session(table, T);
  auto b = api::add_hosted_session(table, T);
  for (std::uint64_t i = 1; i <= 60; ++i) {
    // These sends are at T + 10, yet the window opens again at T + 60, not T + 70. It therefore
    // runs from the registration at T and not from the first send.
    auto env = api::sign_hosted_envelope(table, a->token, T + 10, 77, parts());
    ASSERT_TRUE(env);
    EXPECT_EQ(env->nonce, i);
  }
  auto limited = api::sign_hosted_envelope(table, a->token, T + 59, 77, parts());
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), api::HostedRefusal::rate_limited);
  EXPECT_EQ(table.sessions.at(a->token).nonce, 60u);  // a refusal takes no number
  // Another session has its own window and nonce.
  auto other = api::sign_hosted_envelope(table, b->token, T + 59, 77, parts());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->nonce, 1u);
  // 60 s after the window start a new window begins, without a gap in nonces.
  auto next = api::sign_hosted_envelope(table, a->token, T + 60, 77, parts());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->nonce, 61u);
  // The new window has counted just the send that opened it.
  EXPECT_EQ(table.sessions.at(a->token).rate_window.count, 1u);
}

TEST(HostedSession, EnvelopeIsSignedByTheAgent) {
  api::HostedSessionTable table;
  auto reg = api::add_hosted_session(table, T);
  auto env = api::sign_hosted_envelope(table, reg->token, T, 1234, parts());
  ASSERT_TRUE(env);
  EXPECT_EQ(base::to_hex(env->sender), reg->agent_id);
  EXPECT_EQ(env->slot, 1234u);
  EXPECT_EQ(env->recipient, parts().recipient);
  EXPECT_EQ(env->payload, parts().payload);
  EXPECT_TRUE(env->validate(0, env->sender, protocol::now_micros()).has_value());
}

TEST(HostedSession, CapacityCountsLiveSessionsAfterThePurge) {
  api::HostedSessionTable table;
  // 9,999 old sessions and one fresh one: the table is full.
  for (std::size_t i = 0; i + 1 < api::HostedSessionTable::kCapacity; ++i) ASSERT_TRUE(api::add_hosted_session(table, T));
  // At this time the old sessions are one second short of expiry, so the purge finds nothing to
  // remove and the next registration is refused.
  ASSERT_TRUE(api::add_hosted_session(table, T + kWeek - 1));
  auto full = api::add_hosted_session(table, T + kWeek - 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), api::HostedRefusal::at_capacity);
  // A week after the first ones, registration purges them and succeeds.
  auto ok = api::add_hosted_session(table, T + kWeek);
  ASSERT_TRUE(ok);
  // Left are the session that is one second old and the new one.
  EXPECT_EQ(table.sessions.size(), 2u);
}

}  // namespace
