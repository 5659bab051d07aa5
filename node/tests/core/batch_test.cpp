// The epoch's behaviour account: what finalize makes of it, the overflow cap,
// the list ceilings, and the two epoch records built from a finished batch.
#include "core/batch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/aggregator_records.hpp"
#include "core/batch_rebuild.hpp"
#include "core/envelope_logger.hpp"
#include "protocol/entropy.hpp"

namespace node {
namespace {

using protocol::BidValueEntry;
using protocol::FeedbackEventEntry;
using protocol::TaskSelectionEntry;

AgentId agent(uint8_t n) {
  AgentId a{};
  a[31] = n;
  return a;
}

protocol::ConversationId conv(uint8_t n) {
  protocol::ConversationId c{};
  c[0] = n;
  return c;
}

TEST(BatchAccumulator, FinalizeBuildsTheBatch) {
  BatchAccumulator acc(20000, 77);
  acc.record_message(1, agent(1), 80);
  acc.record_message(3, agent(2), 81);
  acc.record_message(3, agent(1), 81);
  acc.add_bid(BidValueEntry{conv(1), agent(2), -5, 81});
  acc.record_accept(TaskSelectionEntry{conv(1), agent(2), 82});
  acc.record_notarize_assign(TaskSelectionEntry{conv(1), agent(3), 82});
  acc.record_notarize_assign(TaskSelectionEntry{conv(2), agent(4), 83});
  acc.record_feedback(FeedbackEventEntry{conv(1), agent(2), -7, 0, 1, 84});
  acc.tasks_completed = 2;
  acc.disputes = 1;
  const std::vector<protocol::hash::Digest> leaves{protocol::hash::hash_merkle_leaf(base::Bytes{1}),
                                                   protocol::hash::hash_merkle_leaf(base::Bytes{2}),
                                                   protocol::hash::hash_merkle_leaf(base::Bytes{3})};

  FinalizedBatch done = acc.finalize(agent(9), 90, protocol::hash::merkle_root(leaves));
  const protocol::BehaviorBatch& b = done.batch;
  EXPECT_EQ(b.agent_id, agent(9));
  EXPECT_EQ(b.epoch_number, 20000u);
  EXPECT_EQ(b.slot_start, 77u);
  EXPECT_EQ(b.slot_end, 90u);
  EXPECT_EQ(b.message_count, 3u);
  std::array<uint32_t, 16> counts{};
  counts[1] = 1;
  counts[3] = 2;
  EXPECT_EQ(b.msg_type_counts, counts);
  EXPECT_EQ(b.unique_counterparties, 2u);
  EXPECT_EQ(b.tasks_completed, 2u);
  EXPECT_EQ(b.notarizations, 0u);
  EXPECT_EQ(b.disputes, 1u);
  EXPECT_EQ(b.bid_values, (std::vector<BidValueEntry>{{conv(1), agent(2), -5, 81}}));
  EXPECT_EQ(b.task_selections, (std::vector<TaskSelectionEntry>{{conv(1), agent(2), 82}}));
  EXPECT_EQ(b.verifier_ids, (std::vector<TaskSelectionEntry>{{conv(1), agent(3), 82}, {conv(2), agent(4), 83}}));
  EXPECT_EQ(b.feedback_events, (std::vector<FeedbackEventEntry>{{conv(1), agent(2), -7, 0, 1, 84}}));
  EXPECT_FALSE(b.overflow);
  EXPECT_EQ(b.overflow_data_hash, protocol::hash::Digest{});
  EXPECT_EQ(b.log_merkle_root, protocol::hash::merkle_root(leaves));
  EXPECT_EQ(done.message_slots, (std::vector<uint64_t>{80, 81, 81}));
}

// A restarted node's account of the day is rebuilt from the day's log file:
// each record counted by type and sender, with the entries its way in made
// (a bid, an acceptance, a notary, a verdict, a dispute by request; feedback
// about this node by gossip; nothing more for what the node sent, its own or
// a hosted agent's). A record whose path byte is missing is judged by what
// it is. Each is stamped with the slot of the node's own latest envelope,
// the slot it knew then. A file set aside as damaged rebuilds nothing: the
// day's root covers only the fresh file.
TEST(BatchRebuild, TheDaysAccountComesBackFromItsLog) {
  using protocol::Envelope;
  using protocol::MsgType;
  using Key = protocol::ed25519::SigningKey;
  const Key self = Key::from_seed(protocol::ed25519::Seed{40});
  const Key peer = Key::from_seed(protocol::ed25519::Seed{41});
  const Key hosted = Key::from_seed(protocol::ed25519::Seed{42});
  const AgentId notary = agent(7);
  uint64_t nonce = 0;
  auto make = [&](const Key& k, MsgType t, uint64_t slot, base::Bytes payload = {}) {
    return Envelope::build(t, k.public_key(), {}, slot, ++nonce, conv(3), std::move(payload), k);
  };
  base::Bytes bid(16, 0);
  bid[0] = 42;
  const struct {
    Envelope env;
    LogPath path;
  } day[] = {
      {make(self, MsgType::ADVERTISE, 7), LogPath::sent},
      {make(peer, MsgType::ADVERTISE, 999), LogPath::gossip},
      {make(peer, MsgType::FEEDBACK, 999,
            protocol::FeedbackPayload{conv(5), self.public_key(), 80, 2, false, 0}.encode()),
       LogPath::gossip},
      {make(peer, MsgType::FEEDBACK, 999,
            protocol::FeedbackPayload{conv(6), peer.public_key(), 90, 2, false, 0}.encode()),
       LogPath::gossip},
      {make(self, MsgType::BEACON, 9), LogPath::sent},
      {make(peer, MsgType::PROPOSE, 999, bid), LogPath::bilateral},
      {make(peer, MsgType::ACCEPT, 999), LogPath::bilateral},
      {make(peer, MsgType::NOTARIZE_ASSIGN, 999, protocol::NotarizeAssignPayload::encode(notary)), LogPath::bilateral},
      {make(peer, MsgType::VERDICT, 999), LogPath::bilateral},
      {make(peer, MsgType::DISPUTE, 999), LogPath::bilateral},
      {make(hosted, MsgType::PROPOSE, 500, bid), LogPath::sent},
      {make(peer, MsgType::COUNTER, 999, bid), LogPath::bilateral},  // its path byte lost below
  };
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("core-batch-rebuild-{}", ::getpid());
  std::filesystem::remove_all(dir);
  {
    EnvelopeLogger log(dir, 20001);
    for (const auto& r : day) ASSERT_TRUE(log.log(r.env, r.path));
    ASSERT_TRUE(log.flush());
  }
  std::filesystem::resize_file(dir / EnvelopeLogger::paths_name(20001), std::size(day) - 1);

  BatchAccumulator acc(20001, 0);
  BatchRebuild rebuild(acc, self.public_key());
  EnvelopeLogger log(dir, 20001);
  auto found = log.recover(0, [&](const LoggedEnvelope& r) { rebuild.add(r); });
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(rebuild.records(), std::size(day));
  EXPECT_EQ(log.leaf_count(), std::size(day));
  FinalizedBatch done = acc.finalize(self.public_key(), 10, log.root());
  const protocol::BehaviorBatch& b = done.batch;
  EXPECT_EQ(b.message_count, std::size(day)) << "every record of the day's file";
  std::array<uint32_t, 16> counts{};
  for (const auto& r : day) ++counts[protocol::code(r.env.msg_type)];
  EXPECT_EQ(b.msg_type_counts, counts);
  EXPECT_EQ(b.unique_counterparties, 3u);
  const AgentId p = peer.public_key();
  EXPECT_EQ(b.bid_values, (std::vector<BidValueEntry>{{conv(3), p, 42, 9}, {conv(3), p, 42, 9}}));
  EXPECT_EQ(b.task_selections, (std::vector<TaskSelectionEntry>{{conv(3), p, 9}}));
  EXPECT_EQ(b.verifier_ids, (std::vector<TaskSelectionEntry>{{conv(3), notary, 9}}));
  EXPECT_EQ(b.feedback_events, (std::vector<FeedbackEventEntry>{{conv(5), p, 80, 2, 0, 7}}));
  EXPECT_EQ(b.tasks_completed, 1u);
  EXPECT_EQ(b.disputes, 1u);
  EXPECT_EQ(done.message_slots, (std::vector<uint64_t>{7, 7, 7, 7, 9, 9, 9, 9, 9, 9, 9, 9}));
  // The root over the records the day was logged with, in order.
  std::vector<protocol::hash::Digest> day_leaves;
  for (const auto& r : day) day_leaves.push_back(protocol::hash::hash_merkle_leaf(*r.env.to_cbor()));
  EXPECT_EQ(b.log_merkle_root, protocol::hash::merkle_root(day_leaves));

  // The same file with its first length overwritten: set aside, nothing kept.
  {
    std::fstream f(log.file_path(), std::ios::binary | std::ios::in | std::ios::out);
    f.write("\xa5\xa5\xa5\xa5", 4);
  }
  size_t visited = 0;
  EnvelopeLogger damaged(dir, 20001);
  auto aside = damaged.recover(0, [&](const LoggedEnvelope&) { ++visited; });
  ASSERT_TRUE(aside && aside->set_aside);
  EXPECT_EQ(visited, 0u);
  std::filesystem::remove_all(dir);
}

TEST(BatchAccumulator, AnEmptyEpochHasAZeroRoot) {
  BatchAccumulator acc(5, 0);
  // A day that logged nothing: the logger's root, which no file stands behind.
  EnvelopeLogger log(std::filesystem::temp_directory_path() / fmt::format("core-batch-empty-{}", ::getpid()), 5);
  auto ended = log.advance_epoch(6);
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(ended->records, 0u);
  FinalizedBatch done = acc.finalize(agent(9), 0, ended->root);
  EXPECT_EQ(done.batch.message_count, 0u);
  EXPECT_EQ(done.batch.unique_counterparties, 0u);
  EXPECT_EQ(done.batch.log_merkle_root, protocol::hash::Digest{});
  EXPECT_TRUE(done.message_slots.empty());
}

TEST(BatchAccumulator, OverflowKeepsTheFirstThousandAndHashesAll) {
  BatchAccumulator acc(1, 0);
  std::vector<BidValueEntry> all;
  for (int i = 0; i < 1001; ++i) {
    BidValueEntry e{conv(1), agent(static_cast<uint8_t>(i % 7)), i, static_cast<uint64_t>(i)};
    all.push_back(e);
    acc.add_bid(e);
    acc.record_message(3, e.agent, e.slot);
  }
  acc.record_accept(TaskSelectionEntry{conv(2), agent(1), 5});
  FinalizedBatch done = acc.finalize(agent(9), 1001, protocol::hash::Digest{});
  const protocol::BehaviorBatch& b = done.batch;
  EXPECT_TRUE(b.overflow);
  ASSERT_EQ(b.bid_values.size(), 1000u);
  EXPECT_EQ(b.bid_values.back(), all[999]);
  EXPECT_EQ(b.task_selections.size(), 1u);
  const std::vector<TaskSelectionEntry> accepts{{conv(2), agent(1), 5}};
  EXPECT_EQ(b.overflow_data_hash, protocol::BehaviorBatch::compute_overflow_hash(all, accepts, {}, {}));
  EXPECT_EQ(done.message_slots.size(), 1001u) << "timing uses every message, not the capped lists";
}

TEST(BatchAccumulator, ListsStopAtTheirCeilingWhileCountsGoOn) {
  BatchAccumulator acc(1, 0);
  const size_t n = BatchAccumulator::kMaxListEntries + 5;
  for (size_t i = 0; i < n; ++i) {
    AgentId sender{};
    std::memcpy(sender.data(), &i, sizeof i);
    acc.record_message(5, sender, i);
    acc.record_accept(TaskSelectionEntry{conv(1), sender, i});
  }
  EXPECT_EQ(acc.message_count, n);
  EXPECT_EQ(acc.msg_type_counts[5], n);
  EXPECT_EQ(acc.accepts.size(), BatchAccumulator::kMaxListEntries);
  EXPECT_EQ(acc.counterparties.size(), BatchAccumulator::kMaxListEntries);
  EXPECT_EQ(acc.message_slots.size(), n) << "the slot list has a ceiling of its own";
}

TEST(EpochRecords, VerifierHistogramCountsPerNotaryInIdOrder) {
  const std::vector<TaskSelectionEntry> verifiers{
      {conv(1), agent(0xbb), 1}, {conv(2), agent(0xaa), 1}, {conv(3), agent(0xbb), 2}};
  const std::string a = base::to_hex(agent(0xaa)), b = base::to_hex(agent(0xbb));
  EXPECT_EQ(aggregator_record::verifier_histogram(agent(9), 42, verifiers),
            R"({"agent_id":")" + base::to_hex(agent(9)) + R"(","epoch":42,"histogram":{")" + a + R"(":1,")" + b +
                R"(":2},"msg_type":"VERIFIER_HISTOGRAM"})");
}

// The entropy of a finished batch, worked by hand: slots 0 1 3 7 15 have
// gaps 1 2 4 8, one in each log2 bucket (ht = 2 bits); bids 1 2 4 8 likewise
// (hb = 2); accepts of A A B B give hs = 1; four assignments of one notary
// give hv = 0. Anomaly: hs is 0.5 under its threshold (× 0.3), hv 1.0 under
// (× 0.15): 0.3.
TEST(EpochRecords, EntropyOfAFinishedBatch) {
  BatchAccumulator acc(3, 0);
  for (uint64_t s : {0, 1, 3, 7, 15}) acc.record_message(1, agent(1), s);
  for (int v : {1, 2, 4, 8}) acc.add_bid(BidValueEntry{conv(1), agent(1), v, 0});
  for (uint8_t a : {1, 1, 2, 2}) acc.record_accept(TaskSelectionEntry{conv(1), agent(a), 0});
  for (int i = 0; i < 4; ++i) acc.record_notarize_assign(TaskSelectionEntry{conv(1), agent(5), 0});
  FinalizedBatch done = acc.finalize(agent(9), 15, protocol::hash::Digest{});
  auto v = protocol::entropy::compute(done.batch, done.message_slots, protocol::entropy::kNodeParams);
  auto rec = nlohmann::json::parse(aggregator_record::entropy(v));
  EXPECT_EQ(rec["agent_id"], base::to_hex(agent(9)));
  EXPECT_EQ(rec["epoch"], 3);
  EXPECT_DOUBLE_EQ(rec["ht"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(rec["hb"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(rec["hs"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(rec["hv"].get<double>(), 0.0);
  EXPECT_NEAR(rec["anomaly"].get<double>(), 0.3, 1e-12);
  EXPECT_EQ(rec["n_ht"], 5);
  EXPECT_EQ(rec["n_hb"], 4);
  EXPECT_EQ(rec["n_hs"], 4);
  EXPECT_EQ(rec["n_hv"], 4);
  EXPECT_EQ(rec["msg_type"], "ENTROPY");
}

TEST(EpochRecords, EntropyOfAQuietEpochIsAllNull) {
  BatchAccumulator acc(3, 0);
  FinalizedBatch done = acc.finalize(agent(9), 0, protocol::hash::Digest{});
  auto v = protocol::entropy::compute(done.batch, done.message_slots, protocol::entropy::kNodeParams);
  EXPECT_EQ(aggregator_record::entropy(v),
            R"({"agent_id":")" + base::to_hex(agent(9)) +
                R"(","anomaly":0.0,"epoch":3,"hb":null,"hs":null,"ht":null,"hv":null,"msg_type":"ENTROPY",)"
                R"("n_hb":0,"n_hs":0,"n_ht":0,"n_hv":0})");
  // A value that is not a finite number is written as null.
  v.hb = std::numeric_limits<double>::quiet_NaN();
  v.anomaly = std::numeric_limits<double>::infinity();
  auto rec = nlohmann::json::parse(aggregator_record::entropy(v));
  EXPECT_TRUE(rec["hb"].is_null());
  EXPECT_TRUE(rec["anomaly"].is_null());
}

}  // namespace
}  // namespace node
