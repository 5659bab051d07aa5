/*
 * Checks how BehaviorBatch is written to CBOR, how its hash is formed and how overlong lists are
 * cut. Small builders fill entries with fixed bytes, so the expected wire form can be spelled out
 * in hex and searched for in the encoded batch. The cap test copies a batch before cutting it,
 * since the overflow hash covers the full lists that the cut batch no longer holds.
 */
#include "protocol/batch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace protocol {
namespace {

using cbor::int128;

// The cast comes before the shift because shifting a narrower integer by 64 bits is undefined. The
// result is one more than the largest CBOR integer argument.
constexpr int128 kTwo64 = static_cast<int128>(1) << 64;

// The two ids get different fill bytes, so swapped fields would show: tag 1 gives a conversation
// id of 01 bytes and an agent of 02 bytes.
BidValueEntry bid(int128 value, uint8_t tag = 1) {
  BidValueEntry e;
  e.conversation_id.fill(tag);
  e.agent.fill(static_cast<uint8_t>(tag + 1));
  e.value = value;
  e.slot = 10;
  return e;
}

TaskSelectionEntry selection(uint8_t agent) {
  TaskSelectionEntry e;
  e.agent.fill(agent);
  e.slot = 3;
  return e;
}

FeedbackEventEntry feedback(int8_t score) {
  FeedbackEventEntry e;
  e.score = score;
  e.outcome = 2;
  e.role = 1;
  e.slot = 5;
  return e;
}

// Joins the map keys in the order the decoder yields them. The results are dereferenced unchecked,
// so the input must decode to a map whose keys are text.
std::string key_order(const base::Bytes& wire) {
  auto v = cbor::decode(wire);
  std::string keys;
  for (const auto& [k, _] : *v->as_map()) keys += *k.as_text() + ",";
  return keys;
}

TEST(BehaviorBatch, CanonicalForm) {
  BehaviorBatch b;
  b.agent_id.fill(0xaa);
  b.epoch_number = 20000;
  b.msg_type_counts[3] = 2;
  auto wire = b.to_cbor();
  ASSERT_TRUE(wire);
  // Map head 0xa0 plus 17 entries.
  EXPECT_EQ((*wire)[0], 0xb1);
  EXPECT_EQ(key_order(*wire),
            "agent_id,epoch_number,slot_start,slot_end,message_count,msg_type_counts,unique_counterparties,"
            "tasks_completed,notarizations,disputes,bid_values,task_selections,verifier_ids,feedback_events,"
            "overflow,overflow_data_hash,log_merkle_root,");
  std::string h = base::to_hex(*wire);
  // msg_type_counts: an array of 16, entry 0 first; the four lists empty; overflow false.
  EXPECT_NE(h.find("6f6d73675f747970655f636f756e7473" "90" "00000002"), std::string::npos);
  EXPECT_NE(h.find("6a6269645f76616c75657380"), std::string::npos);
  EXPECT_NE(h.find("6f666565646261636b5f6576656e747380"), std::string::npos);
  EXPECT_NE(h.find("686f766572666c6f77f4"), std::string::npos);
  EXPECT_EQ(*b.batch_hash(), hash::keccak256(*wire));
}

TEST(BehaviorBatch, EntryEncodings) {
  struct Case {
    const char* name;
    int128 value;
    std::string encoded;  // the integer as written
  } cases[] = {
      {"zero", 0, "00"},
      {"2^64-1", kTwo64 - 1, "1bffffffffffffffff"},
      {"-2^64", -kTwo64, "3bffffffffffffffff"},
      {"2^64 written as 0", kTwo64, "00"},
      {"below -2^64 written as 0", -kTwo64 - 1, "00"},
      {"-5", -5, "24"},
  };
  for (const auto& c : cases) {
    BehaviorBatch b;
    b.bid_values.push_back(bid(c.value));
    std::string h = base::to_hex(*b.to_cbor());
    // An array of one entry, itself an array of four: 16-byte id (head 50), 32-byte id (head
    // 5820), the value, and slot 10 as 0a. Here bid(0) lends just its ids, which do not depend on
    // the value.
    std::string expect = "8184" "50" + base::to_hex(bid(0).conversation_id) + "5820" + base::to_hex(bid(0).agent) +
                         c.encoded + "0a";
    EXPECT_NE(h.find(expect), std::string::npos) << c.name;
  }
  BehaviorBatch b;
  b.feedback_events.push_back(feedback(-100));
  std::string h = base::to_hex(*b.to_cbor());
  // score -100 is major type 1, argument 99.
  EXPECT_NE(h.find("86" "50" + std::string(32, '0') + "5820" + std::string(64, '0') + "3863" "02" "01" "05"),
            std::string::npos);
}

TEST(BehaviorBatch, OverflowCap) {
  struct Case {
    const char* name;
    size_t bids, selections, verifiers, feedbacks;
    bool overflow;
  } cases[] = {
      {"all at 1000", 1000, 1000, 1000, 1000, false},
      {"1001 bids", 1001, 0, 0, 3, true},
      {"1001 verifiers", 2, 5, 1001, 0, true},
      {"all over", 1500, 1200, 1001, 4000, true},
  };
  for (const auto& c : cases) {
    BehaviorBatch b;
    for (size_t i = 0; i < c.bids; ++i) b.bid_values.push_back(bid(static_cast<int128>(i)));
    // The cast wraps at 256, so agents repeat; the cap counts entries, not distinct agents.
    for (size_t i = 0; i < c.selections; ++i) b.task_selections.push_back(selection(static_cast<uint8_t>(i)));
    for (size_t i = 0; i < c.verifiers; ++i) b.verifier_ids.push_back(selection(static_cast<uint8_t>(i)));
    for (size_t i = 0; i < c.feedbacks; ++i) b.feedback_events.push_back(feedback(static_cast<int8_t>(i % 100)));
    // The cap shortens the lists in place, so the full copy has to be taken first.
    const BehaviorBatch full = b;
    b.apply_overflow_cap();
    EXPECT_EQ(b.overflow, c.overflow) << c.name;
    if (!c.overflow) {
      // With exactly 1000 entries in a list nothing changes, the hash field included.
      EXPECT_EQ(b, full) << c.name;
      continue;
    }
    // One list over the limit is enough to hash the four of them in full: with 1001 bids and 3
    // feedbacks, the 3 are hashed too.
    EXPECT_EQ(b.overflow_data_hash, BehaviorBatch::compute_overflow_hash(full.bid_values, full.task_selections,
                                                                         full.verifier_ids, full.feedback_events))
        << c.name;
    EXPECT_EQ(b.bid_values.size(), std::min<size_t>(c.bids, 1000)) << c.name;
    EXPECT_EQ(b.task_selections.size(), std::min<size_t>(c.selections, 1000)) << c.name;
    EXPECT_EQ(b.verifier_ids.size(), std::min<size_t>(c.verifiers, 1000)) << c.name;
    EXPECT_EQ(b.feedback_events.size(), std::min<size_t>(c.feedbacks, 1000)) << c.name;
    // The earliest entries are the ones kept.
    if (c.bids > 1000) {
      EXPECT_EQ(b.bid_values.front(), full.bid_values.front()) << c.name;
      // Bid values equal their index, so the last one kept holds 999.
      EXPECT_EQ(b.bid_values.back(), full.bid_values[999]) << c.name;
    }
  }
}

TEST(BehaviorBatch, OverflowHashOfEmptyLists) {
  // Four array heads of length zero stand back to back, with no outer array around them.
  base::Bytes four_empty{0x80, 0x80, 0x80, 0x80};
  EXPECT_EQ(BehaviorBatch::compute_overflow_hash({}, {}, {}, {}), hash::keccak256(four_empty));
}

TEST(BehaviorBatch, HashDependsOnEntryOrder) {
  BehaviorBatch a;
  a.task_selections = {selection(1), selection(2)};
  BehaviorBatch b = a;
  std::swap(b.task_selections[0], b.task_selections[1]);
  EXPECT_NE(*a.batch_hash(), *b.batch_hash());
  BehaviorBatch c = a;
  c.log_merkle_root[0] = 1;
  EXPECT_NE(*a.batch_hash(), *c.batch_hash());
}

}  // namespace
}  // namespace protocol
