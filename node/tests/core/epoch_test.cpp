// The epoch boundary under a clock moved by hand: the finished batch as the
// API shows it (its hash checked against a batch built here from the same
// traffic), the event, the next batch, a log directory that fails, decay.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "core/node.hpp"
#include "core/node_fixture.hpp"
#include "http/fake_server.hpp"
#include "protocol/payload.hpp"

namespace node {
namespace {

namespace fs = std::filesystem;
using fixture::NodeTest;
using protocol::MsgType;

// Fixture whose tests drive the node's epoch clock by hand: traffic goes in during one epoch,
// move_to shifts the shared fake wall time, and an explicit check_boundary makes the node notice.
// What the node then shows is compared with a batch that expected_batch builds independently.
// Moving the time alone finishes nothing.
class EpochTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    // Must be read before use_clock, which moves the fake time into start_epoch.
    start_epoch = node->epoch_clock().current();
    use_clock(*node);
  }

  // Takes the node as a parameter because some tests replace the fixture's node, and the
  // replacement has its own epoch clock that needs the fake time source again. The time goes back
  // to start_epoch, so each such test begins in the same epoch.
  void use_clock(PellumNode& n) {
    n.epoch_clock().set_wall_clock(&fixture::fake_wall_clock);
    move_to(start_epoch);
  }
  // A moment well inside `epoch`.
  static void move_to(uint64_t epoch) { fixture::g_wall_micros = epoch * fixture::kMicrosPerEpoch + 3'600'000'000; }

  // Drains the subscription until try_recv has no item and drops events of other types on the way.
  // A second call therefore returns only what was published since the first, which is how the
  // tests show that nothing new was sent.
  std::vector<api::BatchSubmittedEvent> submitted(api::BroadcastQueue<api::PublishedEvent>::Subscription& s) {
    std::vector<api::BatchSubmittedEvent> out;
    for (auto r = s.try_recv(); r.item; r = s.try_recv())
      if (auto* e = std::get_if<api::BatchSubmittedEvent>(&(*r.item)->record)) out.push_back(*e);
    return out;
  }

  // The batch a node with these facts must have finished.
  protocol::BehaviorBatch expected_batch(uint64_t epoch, uint64_t slot_end, uint32_t messages,
                                         std::vector<protocol::hash::Digest> leaves) const {
    protocol::BehaviorBatch b;
    b.agent_id = node->agent_id();
    b.epoch_number = epoch;
    // slot_start is left at its default, which fits a node's first batch. For a later batch the
    // caller has to set it to the slot where the previous one ended.
    b.slot_end = slot_end;
    b.message_count = messages;
    b.msg_type_counts[protocol::code(MsgType::ADVERTISE)] = messages;
    // However many messages a test sends, they count as one counterparty: two messages give 1,
    // none give 0.
    b.unique_counterparties = messages > 0 ? 1 : 0;
    b.log_merkle_root = protocol::hash::merkle_root(leaves);
    return b;
  }

  // Hashing the encoded batch covers fields the API snapshot does not show, such as slot_end and
  // the counts per message type; a difference in an encoded field gives another hash.
  static std::string hash_hex(const protocol::BehaviorBatch& b) {
    return base::to_hex(protocol::hash::keccak256(*b.to_cbor()));
  }

  // The epoch the node was in when the fixture started. Tests count from it instead of using fixed
  // epoch numbers.
  uint64_t start_epoch = 0;
};

TEST_F(EpochTest, AQuietEpochFinishesAnEmptyBatch) {
  // Subscribed before the boundary, so that the event it publishes is waiting here afterwards.
  auto events = node->api()->event_tx->subscribe(io.get_executor());
  // This slot is used twice: it ends the finished batch and starts the next one.
  node->set_current_slot(500);
  node->epoch_clock().check_boundary();
  EXPECT_TRUE(node->api().batches().empty()) << "still the same epoch";

  move_to(start_epoch + 1);
  node->epoch_clock().check_boundary();
  auto batches = node->api().batches();
  ASSERT_EQ(batches.size(), 1u);
  const std::string hash = hash_hex(expected_batch(start_epoch, 500, 0, {}));
  // Comparing the JSON forms checks the whole snapshot at once. With no leaves the Merkle root is
  // expected to be all zeros, 64 hex digits.
  EXPECT_EQ(api::to_json(batches[0]), api::to_json(api::BatchSnapshot{base::to_hex(node->agent_id()), start_epoch, 0,
                                                                      std::string(64, '0'), hash}));
  auto ev = submitted(events);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].epoch, start_epoch);
  EXPECT_EQ(ev[0].message_count, 0u);
  EXPECT_EQ(ev[0].batch_hash, hash);
  EXPECT_FALSE(fs::exists(dir / EnvelopeLogger::file_name(start_epoch))) << "no envelopes, no file";

  // The node moved on: a new batch starting at the boundary's slot, and the
  // tracker's epoch.
  EXPECT_EQ(node->epoch_clock().current(), start_epoch + 1);
  EXPECT_EQ(node->batch().epoch, start_epoch + 1);
  EXPECT_EQ(node->batch().slot_start, 500u);
  EXPECT_EQ(node->reputation().current_epoch(), start_epoch + 1);

  // Checking again, or with a clock set back, changes nothing.
  node->epoch_clock().check_boundary();
  // The clock now reads an epoch the node has already finished. It must not finish it a second
  // time or step its own epoch back.
  move_to(start_epoch);
  node->epoch_clock().check_boundary();
  EXPECT_EQ(node->api().batches().size(), 1u);
  // The earlier call to submitted emptied the queue, so an event found here would come from the
  // repeated checks.
  EXPECT_TRUE(submitted(events).empty());
}

TEST_F(EpochTest, TheBatchIsRootedInTheEpochsLog) {
  // The slot is changed between the two sends so that each message records its own: 10, then 11.
  // The last one set, 11, becomes the batch's slot_end.
  node->set_current_slot(10);
  ASSERT_TRUE(send(MsgType::ADVERTISE, base::Bytes{'{', '}'}));
  node->set_current_slot(11);
  ASSERT_TRUE(send(MsgType::ADVERTISE, base::Bytes{'[', ']'}));
  ASSERT_EQ(swarm.published.size(), 2u);
  ASSERT_EQ(node->batch().message_slots, (std::vector<uint64_t>{10, 11}));

  move_to(start_epoch + 1);
  node->epoch_clock().check_boundary();
  ASSERT_TRUE(fs::exists(dir / EnvelopeLogger::file_name(start_epoch)));
  std::vector<protocol::hash::Digest> leaves;
  // The leaves are hashed from the exact bytes handed to the swarm, in publishing order, so the
  // root proves that the log holds what was really sent.
  for (const auto& [topic, bytes] : swarm.published) leaves.push_back(protocol::hash::hash_merkle_leaf(bytes));
  auto expected = expected_batch(start_epoch, 11, 2, leaves);
  auto batches = node->api().batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].message_count, 2u);
  EXPECT_EQ(batches[0].log_merkle_root, base::to_hex(expected.log_merkle_root));
  EXPECT_EQ(batches[0].batch_hash, hash_hex(expected)) << "the hash of the batch's exact CBOR form";

  // The next batch starts where this one ended.
  node->set_current_slot(12);
  ASSERT_TRUE(send(MsgType::ADVERTISE, base::Bytes{'1'}));
  move_to(start_epoch + 2);
  node->epoch_clock().check_boundary();
  batches = node->api().batches();
  ASSERT_EQ(batches.size(), 2u);
  // Only the third published message is a leaf here: the log, like the message count, starts
  // afresh with the new epoch.
  expected = expected_batch(start_epoch + 1, 12, 1, {protocol::hash::hash_merkle_leaf(swarm.published[2].second)});
  // The first boundary ran while the slot was 11, so the second batch covers slots 11 to 12
  // although its only message was sent at 12.
  expected.slot_start = 11;
  EXPECT_EQ(batches[1].epoch, start_epoch + 1);
  EXPECT_EQ(batches[1].batch_hash, hash_hex(expected));
}

TEST_F(EpochTest, AFailingLogDirectoryHoldsTheWholeBoundaryBack) {
  // A regular file stands where a parent directory is needed, so "logs" cannot be created beneath
  // it.
  const fs::path blocker = dir / "blocker";
  fs::create_directories(dir);
  { std::ofstream(blocker) << "a file where the log directory should be"; }
  // The new node replaces the fixture's, so the fake clock has to be set again, and the event
  // subscription below must come from the new node's API.
  node = make_node(blocker / "logs");
  use_clock(*node);
  auto events = node->api()->event_tx->subscribe(io.get_executor());
  ASSERT_TRUE(send(MsgType::ADVERTISE, base::Bytes{'{', '}'}));

  move_to(start_epoch + 1);
  // Two rounds show that a failed boundary can be retried: neither attempt may publish, advance
  // the epoch or lose the message already counted.
  for (int i = 0; i < 2; ++i) {
    node->epoch_clock().check_boundary();
    EXPECT_TRUE(node->api().batches().empty());
    EXPECT_TRUE(submitted(events).empty());
    EXPECT_EQ(node->epoch_clock().current(), start_epoch);
    EXPECT_EQ(node->batch().epoch, start_epoch);
    EXPECT_EQ(node->batch().message_count, 1u);
  }
  // Envelopes keep counting into the ending epoch meanwhile.
  ASSERT_TRUE(send(MsgType::ADVERTISE, base::Bytes{'[', ']'}));

  // Writable again, two days on: one boundary covers everything since the
  // last, under the old epoch's number.
  fs::remove(blocker);
  // The clock skips start_epoch + 1 altogether. The held-back batch keeps the number start_epoch
  // and both messages, no separate batch appears for the skipped epoch, and the node's clock lands
  // directly on start_epoch + 2.
  move_to(start_epoch + 2);
  node->epoch_clock().check_boundary();
  auto batches = node->api().batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].epoch, start_epoch);
  EXPECT_EQ(batches[0].message_count, 2u);
  EXPECT_EQ(submitted(events).size(), 1u);
  EXPECT_TRUE(fs::exists(blocker / "logs" / EnvelopeLogger::file_name(start_epoch)));
  EXPECT_EQ(node->epoch_clock().current(), start_epoch + 2);
}

TEST_F(EpochTest, IdleAgentsDecayAtTheBoundary) {
  auto rater = known_agent(7);
  AgentId rated{};
  rated[0] = 0x77;
  // A score of 50 is stored as 50000, the score times 1000. This feedback also marks the epoch
  // from which the rated agent's idleness is counted.
  gossip(std::string(network::kReputationTopic),
         signed_by(rater, MsgType::FEEDBACK, protocol::FeedbackPayload{{}, rated, 50, 2, false, 0}.encode()));
  ASSERT_EQ(node->reputation().find(rated)->reliability, 50000);

  move_to(start_epoch + 6);
  node->epoch_clock().check_boundary();
  EXPECT_EQ(node->reputation().find(rated)->reliability, 50000) << "six idle epochs are free";
  // The clock jumps two epochs, yet one check has to apply both decay steps: 50000 * 95/100 =
  // 47500, then 47500 * 95/100 = 45125.
  move_to(start_epoch + 8);
  node->epoch_clock().check_boundary();
  EXPECT_EQ(node->reputation().find(rated)->reliability, 45125) << "two steps of 95/100";
  EXPECT_EQ(node->api().reputation(rated)->reliability, 50000) << "the API's copy waits for the next feedback";
}

TEST_F(EpochTest, TheBoundaryReportsTheVerifierHistogramAndTheEntropy) {
  http_test::FakeServer agg([](const http_test::Seen&) { return http_test::reply(200, "{}"); });
  config::Config s;
  s.aggregator_url = agg.url("/");
  // Rebuilt because the aggregator's address is part of the configuration a node is made with.
  node = make_node(dir, s);
  use_clock(*node);
  // Parses everything the server has received so far, so counts grow across epochs. A multimap is
  // needed because each boundary adds another ENTROPY record under the same key.
  auto records = [&] {
    std::multimap<std::string, nlohmann::json> out;
    for (const auto& r : agg.seen()) {
      auto rec = nlohmann::json::parse(r.body);
      out.emplace(rec["msg_type"].get<std::string>(), rec);
    }
    return out;
  };

  // Three assignments from other nodes, naming notaries A, A and B.
  AgentId a{}, b{};
  a.fill(0xaa);
  b.fill(0xbb);
  auto assigner = protocol::ed25519::SigningKey::from_seed({3});
  // The payload of an assignment is just the notary's id. Naming A twice gives the histogram a
  // count above one.
  for (const AgentId& notary : {a, a, b}) {
    bilateral(signed_by(assigner, MsgType::NOTARIZE_ASSIGN, base::Bytes(notary.begin(), notary.end()), {},
                        node->agent_id()));
  }
  move_to(start_epoch + 1);
  node->epoch_clock().check_boundary();
  // The reports arrive over HTTP some time after check_boundary returns, so the loop has to run
  // until both are in.
  ASSERT_TRUE(run_until([&] { return records().size() == 2; }));
  auto got = records();
  ASSERT_EQ(got.count("VERIFIER_HISTOGRAM"), 1u);
  // JSON objects keep their keys sorted, so equal records dump to equal text whatever order they
  // were built in.
  EXPECT_EQ(got.find("VERIFIER_HISTOGRAM")->second.dump(),
            nlohmann::json({{"agent_id", base::to_hex(node->agent_id())},
                            {"epoch", start_epoch},
                            {"histogram", {{base::to_hex(a), 2}, {base::to_hex(b), 1}}},
                            {"msg_type", "VERIFIER_HISTOGRAM"}})
                .dump());
  ASSERT_EQ(got.count("ENTROPY"), 1u);
  const auto& entropy = got.find("ENTROPY")->second;
  EXPECT_EQ(entropy["epoch"], start_epoch);
  EXPECT_EQ(entropy["n_hv"], 3);
  EXPECT_EQ(entropy["n_ht"], 3);
  EXPECT_TRUE(entropy["hv"].is_null()) << "three samples are too few";

  // A quiet epoch sends no histogram, and an ENTROPY record of nulls.
  move_to(start_epoch + 2);
  node->epoch_clock().check_boundary();
  // Three in total: the two records of the first boundary plus one new ENTROPY record.
  ASSERT_TRUE(run_until([&] { return records().size() == 3; }));
  auto quiet = records();
  EXPECT_EQ(quiet.count("VERIFIER_HISTOGRAM"), 1u);
  ASSERT_EQ(quiet.count("ENTROPY"), 2u);
  for (auto [it, end] = quiet.equal_range("ENTROPY"); it != end; ++it) {
    // Passes over the first epoch's record, which is still among those received.
    if (it->second["epoch"] != start_epoch + 1) continue;
    // Comparing the text is stricter than comparing values: nlohmann treats 0.0 and 0 as equal
    // numbers, but they dump differently.
    EXPECT_EQ(it->second.dump(), nlohmann::json({{"agent_id", base::to_hex(node->agent_id())},
                                                 {"anomaly", 0.0},
                                                 {"epoch", start_epoch + 1},
                                                 {"hb", nullptr},
                                                 {"hs", nullptr},
                                                 {"ht", nullptr},
                                                 {"hv", nullptr},
                                                 {"msg_type", "ENTROPY"},
                                                 {"n_hb", 0},
                                                 {"n_hs", 0},
                                                 {"n_ht", 0},
                                                 {"n_hv", 0}})
                                     .dump());
  }
}

}  // namespace
}  // namespace node
