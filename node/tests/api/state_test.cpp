/*
 * Exercises the state shared by the API's handlers and the node: rate windows, bounded tables, the
 * outbound queue with its reply channel, live subscriptions, session expiry and the history file.
 * Most tests use a fixture that builds a new state on its own io_context, which moves only while a
 * test runs a coroutine on it. Requests travel from a sender through the queue to the receiver
 * kept in the fixture, and replies come back through a one-shot channel. Inbound messages and
 * events go the other way, to those already subscribed, so tests subscribe before they push. Time
 * is passed in as plain numbers for the windows and sessions, which keeps their edges exact.
 */
#include "api/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/base64.hpp"
#include "base/durable_file.hpp"
#include "support/run_coroutine.hpp"
#include "protocol/payload.hpp"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

using test_support::run;

// The steps share one window and build on each other, so their order matters. At 1059 the window
// is 59 s old and still the first one; at 1060 it is 60 s old and the count starts again at 1.
TEST(RateWindow, FixedWindowRule) {
  struct Step {
    std::uint64_t now;
    bool admitted;
    std::uint32_t count_after;
  };
  // limit 3, window started at 1000
  std::vector<Step> steps = {
      {1000, true, 1}, {1030, true, 2}, {1059, true, 3},
      {1059, false, 3},  // limit reached: refused, not counted
      {900, false, 3},   // clock set back: elapsed 0, the window goes on
      {1060, true, 1},   // 60 s after the start: a new window
      {1061, true, 2},
  };
  api::RateWindow w{1000, 0};
  for (const auto& s : steps) {
    EXPECT_EQ(w.admit(3, s.now), s.admitted) << "at " << s.now;
    EXPECT_EQ(w.count, s.count_after) << "at " << s.now;
  }
  // The new window starts at 1060, when it was opened; the later call at 1061 did not move it.
  EXPECT_EQ(w.window_start, 1060u);
}

// The window opened at 500, so 559 is its last second and 560 the first of the next. All 120
// admissions fall within one second: the rule limits the count per window, not the pace.
TEST(RateWindow, SendWindowAdmits120ThenRefuses) {
  api::SharedRateWindow w(120, 500);
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(w.admit(559));
  EXPECT_FALSE(w.admit(559));
  // The refused call left the count at the limit, as in the step table above.
  EXPECT_EQ(w.snapshot().count, 120u);
  EXPECT_TRUE(w.admit(560));
}

// A URL counts as mainnet unless it contains a marker of another network or of the local host,
// wherever in the URL that stands. The upper-case DEVNET is no marker, so that URL is taken for
// mainnet, while "devnet" in a path is enough to rule it out.
TEST(ApiState, MainnetDetectionIsCaseSensitiveSubstring) {
  struct {
    const char* url;
    bool mainnet;
  } cases[] = {
      {"https://api.mainnet-beta.solana.com", true},
      {"https://api.devnet.solana.com", false},
      {"https://rpc.example/testnet/x", false},
      {"http://localhost:8899", false},
      {"http://127.0.0.1:8899", false},
      {"https://DEVNET.example", true},
      {"https://x.example/path/devnet", false},
  };
  for (const auto& c : cases) EXPECT_EQ(api::rpc_url_is_mainnet(c.url), c.mainnet) << c.url;
}

// Gives each test its own state. The io_context is declared before the parts, so it is built first
// and destroyed last, and the executor handed to the state stays valid for the state's whole life.
class StateTest : public ::testing::Test {
 protected:
  StateTest() {
    api::ApiStateOptions o;
    o.agent_id.fill(7);
    o.config = std::make_shared<const config::Config>(config::Config{
        .rpc_url = "https://api.devnet.solana.com",
        .agent_name = "node",
        .api_secret = "",            // empty counts as none
        .api_read_keys = {"", "r"},  // empty entries are ignored
        .trade_rpc_url = "https://trade.example",
    });
    // The parts hold the state together with the receiving end of the outbound queue, which a test
    // can close or serve as the node loop would. They sit in an optional because the options must
    // be filled in before they can be created.
    parts.emplace(api::ApiState::create(io.get_executor(), std::move(o)));
  }
  api::ApiState& state() { return parts->state; }

  asio::io_context io;
  std::optional<api::ApiStateParts> parts;
};

TEST_F(StateTest, ConstructionNormalisesSecretsAndDerivesFlags) {
  // The options held an empty secret and an empty read key; both are gone from the configuration
  // the state keeps, and only "r" remains.
  EXPECT_FALSE(state()->config->api_secret);
  EXPECT_EQ(state()->config->api_read_keys, std::vector<std::string>{"r"});
  EXPECT_FALSE(state()->rpc_is_mainnet);
  // The trade URL is judged separately from the main one. It carries no marker of a test network,
  // so it counts as mainnet although the main URL is devnet.
  EXPECT_TRUE(state()->trade_rpc_is_mainnet);
  EXPECT_EQ(state().current_slot(), 0u);
  state().set_current_slot(99);
  EXPECT_EQ(state().current_slot(), 99u);
}

TEST_F(StateTest, SendOutboundFailsOnceTheLoopIsGoneEvenWithRoom) {
  // Nothing has been queued yet, so the failure below can only come from the closed receiver and
  // not from a full queue.
  parts->outbound_rx.close();
  auto [tx, rx] = api::make_oneshot<api::OutboundReply>(io.get_executor());
  api::OutboundRequest req;
  // The request now owns the only sender. When the request is destroyed the sender goes with it,
  // and that is what wakes the waiting side with an empty result.
  req.reply = std::move(tx);
  auto r = run(io, state().send_outbound(std::move(req)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "node loop unavailable");
  EXPECT_EQ(r.error().kind(), api::OutboundErrc::loop_gone);
  // The request and its reply sender were dropped: the waiter is told.
  EXPECT_FALSE(run(io, rx.receive()).has_value());
}

// A fake node loop answers each request; the handler side gets the reply.
TEST_F(StateTest, OutboundRequestRoundTripThroughAFakeLoop) {
  auto loop = [](api::QueueReceiver<api::OutboundRequest>& rx) -> asio::awaitable<void> {
    // The nonce counts each request received, including those answered with an error.
    for (std::uint64_t nonce = 1;; ++nonce) {
      auto req = co_await rx.receive();
      // An empty result means that the queue has closed, which is the loop's way to end.
      if (!req) co_return;
      if (req->msg_type == protocol::MsgType::PROPOSE)
        req->reply.send(std::unexpected(base::Error("no known peer_id for agent " + base::to_hex(req->recipient))
                                            .with_kind(api::OutboundErrc::no_peer)));
      else
        req->reply.send(api::SentConfirmation{nonce, std::string(64, 'f')});
    }
  };
  // The loop works on the fixture's own receiver by reference and moves forward only while a call
  // to run() below drives the io_context.
  asio::co_spawn(io, loop(parts->outbound_rx), asio::detached);
  // The result has two layers: the outer one is empty when the request was not queued or no reply
  // came, and the inner one is the loop's answer, a confirmation or an error.
  auto send = [this](protocol::MsgType t) -> asio::awaitable<std::optional<api::OutboundReply>> {
    auto [tx, rx] = api::make_oneshot<api::OutboundReply>(io.get_executor());
    api::OutboundRequest req;
    req.msg_type = t;
    req.reply = std::move(tx);
    auto queued = co_await state().send_outbound(std::move(req));
    if (!queued) co_return std::nullopt;
    co_return co_await rx.receive();
  };
  auto ok = run(io, send(protocol::MsgType::ADVERTISE));
  // Checks both layers before the reply is read: a reply arrived, and it is a confirmation.
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->nonce, 1u);
  auto err = run(io, send(protocol::MsgType::PROPOSE));
  ASSERT_TRUE(err && !*err);
  // The request left its recipient at zeros, and 32 zero bytes print as 64 hex digits.
  EXPECT_EQ(err->error().message(), "no known peer_id for agent " + std::string(64, '0'));
  EXPECT_EQ(err->error().kind(), api::OutboundErrc::no_peer) << "the kind crosses the queue";
}

// Pushing epochs 0 to 204 makes 205 entries, so the five oldest are dropped. The list runs from
// oldest to newest, hence 5 at the front and 204 at the back.
TEST_F(StateTest, PushBatchKeepsTheNewest200) {
  for (std::uint64_t e = 0; e < 205; ++e) state().push_batch(api::BatchSnapshot{"a", e, 0, "", ""});
  auto b = state().batches();
  ASSERT_EQ(b.size(), 200u);
  EXPECT_EQ(b.front().epoch, 5u);
  EXPECT_EQ(b.back().epoch, 204u);
}

TEST_F(StateTest, UpsertsReplaceByAgentId) {
  api::AgentId id{};
  id[0] = 1;
  state().upsert_peer(id, api::PeerSnapshot{"01", std::nullopt, 1});
  state().upsert_peer(id, api::PeerSnapshot{"01", "p", 2});
  auto peers = state().peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].last_active_epoch, 2u);
  state().upsert_reputation(id, api::ReputationSnapshot{"01", 5, 5, 0, 1, 0, 2});
  state().upsert_reputation(id, api::ReputationSnapshot{"01", 6, 5, 0, 2, 0, 2});
  EXPECT_EQ(state().reputation(id)->reliability, 6);
  // An agent that was not stored gives an empty result, and the lookup does not fail.
  EXPECT_FALSE(state().reputation(api::AgentId{}));
}

TEST_F(StateTest, TheReputationTableIsBounded) {
  auto id = [](std::uint32_t n) {
    api::AgentId a{};
    // Writes n into the last four bytes, which the next line reverses on a little-endian host.
    // Without that, 256 would sort before 1, and the test could not say which id comes first.
    std::memcpy(a.data() + 28, &n, sizeof n);
    std::reverse(a.begin() + 28, a.end());  // big-endian: id order is n's order
    return a;
  };
  const std::uint32_t cap = api::ApiInner::kMaxReputations;
  // Fills the table exactly to its limit, with ids 0 to cap - 1 and each n as its reliability.
  for (std::uint32_t n = 0; n < cap; ++n) state().upsert_reputation(id(n), api::ReputationSnapshot{"", n, 0, 0, 1, 0, 1});
  // Replacing a known agent evicts no one.
  state().upsert_reputation(id(0), api::ReputationSnapshot{"", -1, 0, 0, 2, 0, 1});
  ASSERT_TRUE(state().reputation(id(0)));
  EXPECT_EQ(state().reputation(id(0))->reliability, -1);
  // A newcomer takes the place of the first in id order.
  state().upsert_reputation(id(cap), api::ReputationSnapshot{"", 7, 0, 0, 1, 0, 1});
  // Agent 0 goes although it was updated last: the place is chosen by id, not by age.
  EXPECT_FALSE(state().reputation(id(0)));
  EXPECT_TRUE(state().reputation(id(1)));
  EXPECT_TRUE(state().reputation(id(cap)));
  EXPECT_EQ(state()->reputation.size(), cap);
}

// Builds a signed envelope from one key kept for the whole run. The recipient is all zeros, the
// conversation id is the byte 0xab repeated, and the 7 is the nonce; the tests look for these
// values in the records.
protocol::Envelope envelope(protocol::MsgType type, base::Bytes payload) {
  static const auto key = protocol::ed25519::SigningKey::generate();
  protocol::ConversationId conv{};
  conv.fill(0xab);
  return protocol::Envelope::build(type, key.public_key(), protocol::AgentId{}, 1, 7, conv, std::move(payload), key);
}

TEST_F(StateTest, PushInboundBuildsRecordsAndFeedsTheTopicsQueueOnlyForBroadcast) {
  auto inbox = state()->inbox_tx->subscribe(io.get_executor());
  auto topics = state()->topics_tx->subscribe(io.get_executor());

  protocol::FeedbackPayload fb;
  fb.conversation_id.fill(1);
  fb.target_agent.fill(2);
  fb.score = 80;
  fb.outcome = 2;
  protocol::DeliverPayload uri_only;
  uri_only.payload_uri = "agg://cid";
  protocol::BroadcastPayload bc;
  bc.topic = "news";
  bc.title = "t";
  bc.format = "text";
  // The shortest bid used here: the opaque part starts at byte 17, so with 17 bytes it is empty
  // and the bid is still recognised.
  base::Bytes bid17(17, 0);
  bid17[0] = 1;
  // The damaged copy checks that a payload which does not decode still reaches the inbox, with its
  // raw bytes but without a feedback view.
  base::Bytes bad_feedback = fb.encode();
  bad_feedback.back() ^= 0xff;  // no longer a valid payload

  struct Case {
    protocol::MsgType type;
    base::Bytes payload;
    bool feedback, bid, deliver, topics;
  } cases[] = {
      {protocol::MsgType::FEEDBACK, fb.encode(), true, false, false, false},
      {protocol::MsgType::FEEDBACK, bad_feedback, false, false, false, false},
      {protocol::MsgType::NOTARIZE_BID, bid17, false, true, false, false},
      {protocol::MsgType::DELIVER, uri_only.encode(), false, false, true, false},
      {protocol::MsgType::BROADCAST, bc.encode(), false, false, false, true},
      {protocol::MsgType::PROPOSE, {}, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto env = envelope(c.type, c.payload);
    state().push_inbound(env, 1234);
    // Takes the one record this push produced, so each pass starts with an empty inbox.
    auto r = inbox.try_recv();
    ASSERT_TRUE(r.item) << protocol::display_name(c.type);
    const auto& rec = (*r.item)->record;
    EXPECT_EQ(rec.msg_type, protocol::display_name(c.type));
    EXPECT_EQ(rec.slot, 1234u) << "the receiving node's slot, not the envelope's";
    EXPECT_EQ(rec.nonce, 7u);
    std::string abab;
    for (int i = 0; i < 16; ++i) abab += "ab";
    EXPECT_EQ(rec.conversation_id, abab);
    EXPECT_EQ(rec.recipient, std::string(64, '0'));
    EXPECT_EQ(rec.payload_b64, base::base64::encode(c.payload));
    EXPECT_EQ(rec.feedback.has_value(), c.feedback);
    EXPECT_EQ(rec.notarize_bid.has_value(), c.bid);
    EXPECT_EQ(rec.deliver.has_value(), c.deliver);
    // Reading the topics queue on each pass also empties it, so a broadcast cannot be mistaken for
    // the result of a later case.
    EXPECT_EQ(topics.try_recv().item.has_value(), c.topics);
    // The JSON text is rendered once and travels with the record; it has to match what rendering
    // the record again gives.
    EXPECT_EQ((*r.item)->json, api::to_json(rec));
  }
}

TEST_F(StateTest, ViewsCarryThePayloadFields) {
  auto inbox = state()->inbox_tx->subscribe(io.get_executor());
  protocol::FeedbackPayload fb;
  fb.target_agent.fill(2);
  fb.score = -100;
  fb.is_dispute = true;
  fb.role = 1;
  state().push_inbound(envelope(protocol::MsgType::FEEDBACK, fb.encode()), 0);
  // Eighteen bytes, of which the first 17 come before the opaque part. Only the final 0xff is left
  // for it, and that is "/w==" in base64.
  base::Bytes bid{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xff};
  state().push_inbound(envelope(protocol::MsgType::NOTARIZE_BID, bid), 0);
  protocol::DeliverPayload d;
  d.inline_data = base::Bytes{1, 2, 3};
  d.payload_size = 3;
  state().push_inbound(envelope(protocol::MsgType::DELIVER, d.encode()), 0);

  // The inbox hands records out in the order they were pushed, so the three reads follow the three
  // pushes. Each view is copied out, because the received item is gone at the end of the
  // statement.
  auto f = (*inbox.try_recv().item)->record.feedback;
  ASSERT_TRUE(f);
  EXPECT_EQ(f->score, -100);
  EXPECT_TRUE(f->is_dispute);
  EXPECT_EQ(f->role, 1);
  std::string twos;
  for (int i = 0; i < 32; ++i) twos += "02";
  EXPECT_EQ(f->target_agent, twos);
  auto b = (*inbox.try_recv().item)->record.notarize_bid;
  ASSERT_TRUE(b);
  EXPECT_EQ(b->opaque_b64, "/w==");
  auto v = (*inbox.try_recv().item)->record.deliver;
  ASSERT_TRUE(v);
  EXPECT_EQ(v->inline_b64, "AQID");
  EXPECT_EQ(v->payload_size, 3u);
  // Data carried inline and no address given: the address stays empty rather than becoming an
  // empty string.
  EXPECT_FALSE(v->payload_uri);
}

TEST_F(StateTest, NothingIsKeptForLaterSubscribers) {
  // Both calls run with no subscriber at all; that is allowed, and what they send is simply lost.
  state().push_inbound(envelope(protocol::MsgType::PROPOSE, {}), 1);
  state().send_event(api::PeerRegisteredEvent{"a", "p"});
  auto inbox = state()->inbox_tx->subscribe(io.get_executor());
  auto events = state()->event_tx->subscribe(io.get_executor());
  EXPECT_FALSE(inbox.try_recv().item);
  EXPECT_FALSE(events.try_recv().item);
  state().send_event(api::BatchSubmittedEvent{1, 2, "h"});
  auto e = events.try_recv();
  ASSERT_TRUE(e.item);
  EXPECT_EQ((*e.item)->json, R"({"type":"batch_submitted","epoch":1,"message_count":2,"batch_hash":"h"})");
}

// A session lives for 604800 s, that is 7 days. "old", created at 1000, has reached that age at
// 605800, while "edge", created a second later, is then 604799 s old and stays.
TEST_F(StateTest, HostedSessionCollectorRemovesOnlyExpiredSessions) {
  auto& table = *state()->hosted_sessions;
  auto add = [&](std::string token, std::uint64_t created) {
    table.sessions.emplace(std::move(token),
                           api::HostedSession{{}, protocol::ed25519::SigningKey::generate(), created, 0, {created, 0}});
  };
  add("old", 1000);
  add("edge", 1001);
  add("future", 5000000);  // clock set back relative to it: age 0
  EXPECT_EQ(state().evict_hosted_sessions(1000 + 604799), 0u) << "usable through T + 604799";
  EXPECT_EQ(state().evict_hosted_sessions(1000 + 604800), 1u);
  EXPECT_EQ(table.sessions.count("old"), 0u);
  EXPECT_EQ(table.sessions.count("edge"), 1u);
  EXPECT_EQ(table.sessions.count("future"), 1u);
  // With the clock at 0 each creation time lies in the future. The age counts as 0 instead of
  // wrapping round to a huge unsigned number, which would expire every session.
  EXPECT_EQ(state().evict_hosted_sessions(0), 0u) << "a clock before 1970 expires nothing";
}

// The process ends without destroying the state and with no executor left
// to run the writer's timers (here `io` never runs at all): the writes the
// stop asks for still take every recorded event to the file, at once.
TEST_F(StateTest, FinishWritesTakesEveryRecordedEventToTheFile) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time apart. Clearing the directory
  // first removes what an earlier run with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("state_finish_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "portfolio_history.json";
  // The file does not exist yet, and loading still succeeds: a missing history is an empty one.
  ASSERT_TRUE(state().load_portfolio_history(file));
  for (std::uint64_t ts = 1; ts <= 3; ++ts) {
    state().record_portfolio_event(services::PortfolioBounty{1.5, std::string(64, 'a'), std::string(32, 'c'), ts});
  }
  EXPECT_FALSE(fs::exists(file)) << "nothing ran the writer";
  // The duration bounds the wait. The call has to do the writing itself, since nothing runs the
  // io_context in this test.
  EXPECT_TRUE(state().finish_writes(5s));
  auto text = base::read_regular_file(file, services::PortfolioStore::kMaxFileBytes);
  ASSERT_TRUE(text) << text.error().message();
  auto history = services::parse_portfolio_history(*text);
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_EQ(history->events.size(), 3u);
  // The events were recorded with timestamps 1, 2, 3 and are stored in reverse, so index 0 holds 3
  // and index 2 holds 1.
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<services::PortfolioBounty>(history->events[i]).timestamp, 3 - i) << "newest first";
  }
  fs::remove_all(dir);
}

}  // namespace
