// Golden vectors made by an independent implementation (cborg, @noble/curves,
// @noble/hashes; tests/interop/protocol/crosscheck.mjs --write-vectors), so
// that these checks hold without Node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/vectors.hpp"
#include "protocol/batch.hpp"
#include "protocol/envelope.hpp"
#include "protocol/payload.hpp"

namespace protocol {
namespace {

// Checks the protocol encoders and decoders against stored text rows of hex input and expected
// outcome. Envelope and payload rows are decoded, and the result is compared with either an error
// message or "ok"; accepted envelopes, and payloads where asked, must also encode back to the same
// bytes. The batch test goes the other way: it builds one fixed value in code and compares its
// encoding and hash with the stored row.
std::vector<std::vector<std::string>> read_vectors(const std::string& name) {
  return base::testing::read_vectors(std::string(PELLUM_SOURCE_DIR) + "/protocol/tests/vectors/" + name);
}

// Bad hex is recorded as a failure showing its first 20 characters, then empty bytes are returned,
// so the calling test goes on.
base::Bytes vector_bytes(const std::string& h) {
  auto b = base::from_hex(h);
  EXPECT_TRUE(b) << h.substr(0, 20);
  return b.value_or(base::Bytes{});
}

TEST(GoldenVectors, Envelopes) {
  auto rows = read_vectors("envelopes.txt");
  // Without this floor, an emptied vector file would pass, since the loop would never run.
  ASSERT_GE(rows.size(), 10u);
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 4u);
    const std::string& name = r[0];
    const std::string& expect = r[3];
    auto wire = vector_bytes(r[2]);
    auto env = Envelope::from_cbor(wire);
    if (!env) {
      EXPECT_EQ(env.error().message(), expect) << name;
      continue;
    }
    EXPECT_EQ(*env->to_cbor(), wire) << name << ": not byte-exact";
    // The context comes from the envelope itself (one below its nonce, its own sender and
    // timestamp), so one call serves every row.
    auto valid = env->validate(env->nonce - 1, env->sender, env->timestamp);
    EXPECT_EQ(valid ? std::string("ok") : valid.error().message(), expect) << name;
    // A "-" in the second column means the row carries no seed, so re-signing is skipped.
    if (expect == "ok" && r[1] != "-") {
      // Ed25519 signing is deterministic: our signature equals the other library's.
      ed25519::Seed seed;
      auto s = vector_bytes(r[1]);
      std::copy(s.begin(), s.end(), seed.begin());
      auto key = ed25519::SigningKey::from_seed(seed);
      EXPECT_EQ(key.public_key(), env->sender) << name;
      Envelope again = *env;
      again.sign(key);
      EXPECT_EQ(again.signature, env->signature) << name;
    }
  }
}

TEST(GoldenVectors, Payloads) {
  auto rows = read_vectors("payloads.txt");
  ASSERT_GE(rows.size(), 10u);
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 3u);
    const std::string& type = r[0];
    auto bytes = vector_bytes(r[1]);
    const std::string& expect = r[2];
    // Generic because each payload type has its own decode result; a failed decode must match the
    // row's message exactly.
    auto judge = [&](auto decoded, bool reencode) {
      if (!decoded) {
        EXPECT_EQ(decoded.error().message(), expect) << type << " " << r[1];
        return;
      }
      EXPECT_EQ(expect, "ok") << type << " " << r[1];
      // Lets the lambda compile for a payload type without encode().
      if constexpr (requires { decoded->encode(); }) {
        if (reencode) {
          EXPECT_EQ(decoded->encode(), bytes) << type << " " << r[1];
        }
      }
    };
    if (type == "deliver") {
      judge(DeliverPayload::decode(bytes), true);
    } else if (type == "feedback") {
      judge(FeedbackPayload::decode(bytes), true);
    } else if (type == "broadcast") {
      judge(BroadcastPayload::decode(bytes), true);
    } else if (type == "notarize_bid") {
      judge(NotarizeBidPayload::decode(bytes), false);
    } else {
      // An unrecognised type fails the test instead of being skipped silently.
      ADD_FAILURE() << "unknown type " << type;
    }
  }
}

// The batch the cross-check script describes, built here field by field.
BehaviorBatch described_batch() {
  using cbor::int128;
  auto fill16 = [](uint8_t v) { ConversationId c; c.fill(v); return c; };
  auto fill32 = [](uint8_t v) { AgentId a; a.fill(v); return a; };
  BehaviorBatch b;
  b.agent_id = fill32(0x11);
  b.epoch_number = 20437;
  b.slot_start = 300000000;
  b.slot_end = 300216000;
  b.message_count = 42;
  for (uint32_t i = 0; i < 16; ++i) b.msg_type_counts[i] = i;
  b.unique_counterparties = 5;
  b.tasks_completed = 3;
  b.notarizations = 2;
  b.disputes = 1;
  const int128 two64 = static_cast<int128>(1) << 64;
  // Spans the edges of CBOR's plain integers: two64 - 1 is the largest, -two64 the smallest, and
  // two64 is one past the range.
  const int128 values[] = {0, 1, -1, two64 - 1, -two64, two64};
  for (uint8_t k = 0; k < 6; ++k)
    b.bid_values.push_back({fill16(k), fill32(static_cast<uint8_t>(k + 1)), values[k], uint64_t{k} * 10});
  for (uint8_t k = 0; k < 3; ++k)
    b.task_selections.push_back({fill16(k), fill32(static_cast<uint8_t>(0x30 + k)), uint64_t{100} + k});
  for (uint8_t k = 0; k < 2; ++k)
    b.verifier_ids.push_back({fill16(k), fill32(static_cast<uint8_t>(0x40 + k)), uint64_t{200} + k});
  const int8_t scores[] = {-100, 0, 100};
  // For k = 2 this gives score 100, then 2 % 3 = 2, 2 % 2 = 0 and 302.
  for (uint8_t k = 0; k < 3; ++k)
    b.feedback_events.push_back({fill16(k), fill32(static_cast<uint8_t>(0x50 + k)), scores[k],
                                 static_cast<uint8_t>(k % 3), static_cast<uint8_t>(k % 2), uint64_t{300} + k});
  b.log_merkle_root = fill32(0xab);
  return b;
}

TEST(GoldenVectors, Batch) {
  auto rows = read_vectors("batch.txt");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 2u);
  auto b = described_batch();
  // Compared as hex, so a mismatch prints readable text.
  EXPECT_EQ(base::to_hex(*b.to_cbor()), rows[0][0]);
  EXPECT_EQ(base::to_hex(*b.batch_hash()), rows[0][1]);
}

}  // namespace
}  // namespace protocol
