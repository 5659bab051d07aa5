// FEEDBACK received by gossip, DISPUTEs and the activity mark: what reaches
// the reputation tracker, the API's table and events, the batch and the
// portfolio.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "base/base64.hpp"
#include "base/durable_file.hpp"
#include "core/node.hpp"
#include "core/node_fixture.hpp"
#include "http/fake_server.hpp"
#include "protocol/payload.hpp"

namespace node {
namespace {

using fixture::NodeTest;
using protocol::FeedbackPayload;
using protocol::MsgType;

const std::string kReputation(network::kReputationTopic);

// Gives a repeatable id that differs for each n. No signing key is needed, because a rated agent
// does not sign anything here.
AgentId rated_agent(uint8_t n) {
  AgentId a{};
  a[0] = n;
  a[31] = 1;
  return a;
}

// Fixture with one rater the node already knows and a subscription opened before any traffic.
// Tests build a FEEDBACK envelope with feedback(), deliver it with gossip() or bilateral(), and
// then look at the tracker, the API's copy, the batch and the events, which can differ from each
// other on purpose.
class FeedbackTest : public NodeTest {
 protected:
  using Subscription = api::BroadcastQueue<api::PublishedEvent>::Subscription;

  void SetUp() override {
    // Has to come first: the lines below use the node that it creates.
    NodeTest::SetUp();
    events = node->api()->event_tx->subscribe(io.get_executor());
    rater = std::make_unique<protocol::ed25519::SigningKey>(known_agent(7));
  }

  // Empties the queue, so each call returns only the events since the one before.
  std::vector<api::ApiEvent> take_events() {
    std::vector<api::ApiEvent> out;
    for (auto r = events.try_recv(); r.item; r = events.try_recv()) out.push_back((*r.item)->record);
    return out;
  }
  // Goes through take_events, so events of other types are consumed and lost here as well. A test
  // that wants both kinds must call take_events itself.
  std::vector<api::ReputationUpdateEvent> reputation_updates() {
    std::vector<api::ReputationUpdateEvent> out;
    for (const auto& e : take_events())
      if (auto* u = std::get_if<api::ReputationUpdateEvent>(&e)) out.push_back(*u);
    return out;
  }

  // The defaults make an ordinary task rating with role 0; role 1 makes the score count towards
  // notary accuracy instead. The envelope is signed by the rater, so the sender and the rated
  // target are different agents unless a test arranges otherwise.
  protocol::Envelope feedback(const AgentId& target, int8_t score, uint8_t role = 0, uint8_t outcome = 2) {
    return signed_by(*rater, MsgType::FEEDBACK, FeedbackPayload{kConv, target, score, outcome, false, role}.encode());
  }

  // Not all zeros, so a test can tell that the id was really carried over from the payload and not
  // left at its default.
  static constexpr protocol::ConversationId kConv{0xc0, 0xff, 0xee};

  // Tied to the node made in SetUp. A test that builds another node has to subscribe again to see
  // that node's events.
  Subscription events;
  // Held by pointer because the key exists only once SetUp has introduced the rater to the node.
  std::unique_ptr<protocol::ed25519::SigningKey> rater;
};

TEST_F(FeedbackTest, FeedbackRatesItsTargetForTheTrackerTheApiAndTheEvents) {
  const AgentId target = rated_agent(1);
  const std::string target_hex = base::to_hex(target);
  const uint64_t epoch = node->epoch_clock().current();

  gossip(kReputation, feedback(target, 50));
  const ReputationVector* v = node->reputation().find(target);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->reliability, 50000);
  EXPECT_EQ(v->total_tasks, 1u);
  EXPECT_EQ(v->last_active_epoch, epoch);
  // The first score sets both task means: 50 becomes 50000 for reliability and for cooperation.
  auto updates = reputation_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].agent_id, target_hex);
  EXPECT_EQ(updates[0].reliability, 50000);
  EXPECT_EQ(updates[0].cooperation, 50000);
  auto snap = node->api().reputation(target);
  ASSERT_TRUE(snap);
  EXPECT_EQ(api::to_json(*snap), api::to_json(api::ReputationSnapshot{target_hex, 50000, 50000, 0, 1, 0, epoch}));

  // The mean of 50 and -50 is 0, while the task count goes on to 2.
  gossip(kReputation, feedback(target, -50));
  EXPECT_EQ(node->api().reputation(target)->reliability, 0);
  EXPECT_EQ(node->api().reputation(target)->total_tasks, 2u);
  // Role 1 sends the 90 to notary_accuracy as 90000. Reliability must still be the 0 left by the
  // two task scores.
  gossip(kReputation, feedback(target, 90, 1));
  snap = node->api().reputation(target);
  EXPECT_EQ(snap->notary_accuracy, 90000);
  EXPECT_EQ(snap->reliability, 0) << "a notary score leaves the task means alone";

  // The rater was only seen active; a score about someone else is not in
  // this node's batch.
  const ReputationVector* r = node->reputation().find(rater->public_key());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->total_tasks, 0u);
  EXPECT_EQ(r->last_active_epoch, epoch);
  EXPECT_TRUE(node->batch().feedback_events.empty());
  // All three envelopes count as messages even though none of them left a feedback event in the
  // batch.
  EXPECT_EQ(node->batch().message_count, 3u);
}

TEST_F(FeedbackTest, FeedbackAboutThisNodeGoesIntoTheBatchAndPositiveScoresIntoThePortfolio) {
  // The last six digits are a fraction of a second. The bounty's timestamp is in whole seconds, so
  // they must be cut off, leaving 1'765'000'000.
  fixture::g_wall_micros = 1'765'000'000'123'456;
  node->epoch_clock().set_wall_clock(&fixture::fake_wall_clock);
  node->set_current_slot(4321);
  struct Case {
    int8_t score;
    std::optional<double> bounty;
  };
  // A positive score earns a tenth of itself: 1 gives 0.1 and 100 gives 10.0. Zero and negative
  // scores earn nothing, and -40 comes after a paid case to show that it neither adds to nor
  // removes from the history.
  const Case cases[] = {{0, std::nullopt}, {1, 0.1}, {-40, std::nullopt}, {100, 10.0}};
  // The number of bounties expected so far. It rises only in the paid cases, so an unpaid one must
  // leave the history at the same length.
  size_t bounties = 0;
  for (const auto& c : cases) {
    auto env = feedback(node->agent_id(), c.score, 1, 1);
    gossip(kReputation, env);
    run_posted();
    const auto& events = node->batch().feedback_events;
    // Stops the test before back() is called on an empty list, which would be undefined.
    ASSERT_FALSE(events.empty());
    const auto& fe = events.back();
    EXPECT_EQ(fe.agent, rater->public_key()) << "the rater, not the rated";
    EXPECT_EQ(fe.conversation_id, kConv) << "the payload's conversation";
    EXPECT_EQ(fe.score, c.score);
    EXPECT_EQ(fe.outcome, 1);
    EXPECT_EQ(fe.role, 1);
    EXPECT_EQ(fe.slot, 4321u);
    auto history = node->api()->portfolio->snapshot().events;
    if (!c.bounty) {
      EXPECT_EQ(history.size(), bounties) << int(c.score);
      continue;
    }
    ASSERT_EQ(history.size(), ++bounties) << int(c.score);
    // The newest entry is at the front, so this is the bounty of the current case.
    const auto& b = std::get<services::PortfolioBounty>(history.front());
    EXPECT_DOUBLE_EQ(b.amount_usdc, *c.bounty);
    EXPECT_EQ(b.from_agent, base::to_hex(rater->public_key()));
    EXPECT_EQ(b.conversation_id, base::to_hex(kConv));
    EXPECT_EQ(b.timestamp, 1'765'000'000u);
  }
  EXPECT_EQ(node->batch().feedback_events.size(), 4u);
}

// The history takes the bounty at once; its file is written on the API's
// blocking pool: a pool held up (a slow disk) holds up neither the node
// loop nor the executor's threads.
TEST_F(FeedbackTest, ThePortfolioIsWrittenOnTheBlockingPool) {
  const fs::path file = dir / "portfolio_history.json";
  fs::create_directories(dir);
  std::promise<void> release;
  // A shared future can be copied into the posted job, which then waits until release is set.
  auto held = release.get_future().share();
  // Occupies the pool's ordered queue, so that the portfolio write posted after it has to wait its
  // turn.
  node->api()->blocking->post_in_order([held] { held.wait(); });
  gossip(kReputation, feedback(node->agent_id(), 50, 1, 1));
  // poll runs only the handlers that are ready and never waits for more, so the test gets past
  // this line while the pool is blocked.
  for (int i = 0; i < 20; ++i) io.poll();
  EXPECT_EQ(node->batch().feedback_events.size(), 1u) << "the loop went on";
  EXPECT_EQ(node->api()->portfolio->snapshot().events.size(), 1u);
  EXPECT_FALSE(fs::exists(file)) << "written behind the held pool";
  release.set_value();
  // The write happens on another thread once the held job returns, so the file has to be waited
  // for.
  EXPECT_TRUE(run_until([&] { return fs::exists(file); }));
  auto history = services::parse_portfolio_history(base::read_regular_file(file, 1 << 20).value_or(""));
  ASSERT_TRUE(history);
  // The file must read back to the same events the API already showed while the write was pending.
  EXPECT_EQ(history->events, node->api()->portfolio->snapshot().events);
}

TEST_F(FeedbackTest, FeedbackThatDoesNotDecodeChangesNoReputation) {
  const AgentId target = rated_agent(2);
  protocol::ConversationId conv{};
  struct Case {
    const char* what;
    std::string topic;
    base::Bytes payload;
  };
  // Each case breaks one thing. 101 is just above the highest score, 100, and 2 just above the
  // highest role, 1. A lone 0xff is CBOR's break code and cannot begin an item. The last payload
  // is valid and fails only by its topic.
  const Case cases[] = {
      {"score 101", kReputation, FeedbackPayload{conv, target, 101, 2, false, 0}.encode()},
      {"role 2", kReputation, FeedbackPayload{conv, target, 10, 2, false, 2}.encode()},
      {"not CBOR", kReputation, base::Bytes{0xff, 0x00}},
      {"a good one on another topic", std::string(network::kBroadcastTopic),
       FeedbackPayload{conv, target, 10, 2, false, 0}.encode()},
  };
  // Rises with every case, because a signed envelope is logged and counted whether or not its
  // payload makes sense: after four cases both totals are 4.
  size_t n = 0;
  for (const auto& c : cases) {
    gossip(c.topic, signed_by(*rater, MsgType::FEEDBACK, c.payload));
    ++n;
    EXPECT_EQ(node->reputation().find(target), nullptr) << c.what;
    EXPECT_FALSE(node->api().reputation(target)) << c.what;
    EXPECT_TRUE(reputation_updates().empty()) << c.what;
    // The common steps of every accepted envelope still happened.
    EXPECT_EQ(node->envelope_logger().leaf_count(), n) << c.what;
    EXPECT_EQ(node->batch().message_count, n) << c.what;
  }
}

TEST_F(FeedbackTest, DisputesReachTheApiWithTheNextFeedback) {
  auto disputer = protocol::ed25519::SigningKey::from_seed({9});
  const AgentId id = disputer.public_key();
  // A DISPUTE counts against its sender: the node raises total_disputes for the disputer's own id,
  // here to 2.
  bilateral(signed_by(disputer, MsgType::DISPUTE, {}, {}, node->agent_id()));
  bilateral(signed_by(disputer, MsgType::DISPUTE, {}, {}, node->agent_id()));
  ASSERT_NE(node->reputation().find(id), nullptr);
  EXPECT_EQ(node->reputation().find(id)->total_disputes, 2u);
  EXPECT_EQ(node->reputation().find(id)->last_active_epoch, node->epoch_clock().current()) << "the bilateral gate marks activity";
  EXPECT_EQ(node->batch().disputes, 2u);
  EXPECT_FALSE(node->api().reputation(id)) << "the API learns of an agent only from feedback about it";

  // Feedback copies the agent's tracker entry to the API, so the two disputes appear there
  // together with the new score of -20, stored as -20000.
  gossip(kReputation, feedback(id, -20));
  auto snap = node->api().reputation(id);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->total_disputes, 2u);
  EXPECT_EQ(snap->reliability, -20000);
}

TEST_F(FeedbackTest, ABeaconsPeerSnapshotAlreadyCountsItsOwnActivity) {
  auto newcomer = protocol::ed25519::SigningKey::from_seed({11});
  auto beacon = signed_by(newcomer, MsgType::BEACON,
                          protocol::BeaconPayload{newcomer.public_key(), newcomer.public_key(), "n"}.encode());
  // The activity mark has to be made before the peer entry is built from the tracker. In the other
  // order the API would show the newcomer without the current epoch.
  gossip(std::string(network::kBroadcastTopic), beacon);
  auto peers = node->api().peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].agent_id, base::to_hex(newcomer.public_key()));
  EXPECT_EQ(peers[0].last_active_epoch, node->epoch_clock().current());
  EXPECT_EQ(node->reputation().find(newcomer.public_key())->last_active_epoch, node->epoch_clock().current());
}

TEST_F(FeedbackTest, ReceivedFeedbackIsReportedWithTheWholeEnvelope) {
  http_test::FakeServer agg([](const http_test::Seen&) { return http_test::reply(200, "{}"); });
  config::Config s;
  s.aggregator_url = agg.url("/");
  // A directory of its own keeps this node's files apart from those of the node made in SetUp.
  node = make_node(dir / "with-aggregator", s);
  // The new node has not met the rater yet. The same number yields the same key, so the rater
  // member can still sign and the return value is not needed.
  known_agent(7);
  node->set_current_slot(99);
  auto env = feedback(rated_agent(3), -30, 1, 0);
  gossip(kReputation, env);
  ASSERT_TRUE(run_until([&] { return agg.seen().size() == 1; }));
  // Besides the decoded fields, the record carries the complete signed envelope as base64 of its
  // CBOR form. The slot is the node's own at the time of receipt, 99, not something taken from the
  // payload.
  EXPECT_EQ(nlohmann::json::parse(agg.seen()[0].body),
            nlohmann::json({{"conversation_id", base::to_hex(kConv)},
                            {"is_dispute", false},
                            {"msg_type", "FEEDBACK"},
                            {"outcome", 0},
                            {"raw_b64", base::base64::encode(*env.to_cbor())},
                            {"role", 1},
                            {"score", -30},
                            {"sender", base::to_hex(rater->public_key())},
                            {"slot", 99},
                            {"target_agent", base::to_hex(rated_agent(3))}}));
}

}  // namespace
}  // namespace node
