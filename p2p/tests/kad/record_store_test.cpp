#include "kad/record_store.hpp"
#include "p2p/error.hpp"

#include <gtest/gtest.h>

namespace p2p::kad {
namespace {

using Clock = RecordStore::Clock;
using std::chrono::seconds;

base::Bytes text_bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

TEST(KadRecordStore, RecordsAreBoundedAndExpire) {
  RecordStore store(RecordStore::Limits{2, seconds(10), 2, 2, seconds(10)});
  auto t0 = Clock::now();
  ASSERT_TRUE(store.put({text_bytes("a"), text_bytes("1")}, t0));
  ASSERT_TRUE(store.put({text_bytes("b"), text_bytes("2")}, t0));
  auto full = store.put({text_bytes("c"), text_bytes("3")}, t0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), p2p::Errc::store_full);
  // A key already held may still change.
  ASSERT_TRUE(store.put({text_bytes("a"), text_bytes("1b")}, t0 + seconds(5)));
  EXPECT_EQ(store.get(text_bytes("a"), t0 + seconds(5))->value, text_bytes("1b"));
  // "b" expires and makes room; "a", stored later, lives on.
  EXPECT_FALSE(store.get(text_bytes("b"), t0 + seconds(10)));
  ASSERT_TRUE(store.put({text_bytes("c"), text_bytes("3")}, t0 + seconds(11)));
  EXPECT_EQ(store.num_records(), 2u);
  EXPECT_TRUE(store.get(text_bytes("a"), t0 + seconds(11)));
}

TEST(KadRecordStore, ProvidersAreBoundedPerKeyAndInKeys) {
  RecordStore store(RecordStore::Limits{2, seconds(10), 2, 2, seconds(10)});
  auto t0 = Clock::now();
  PeerInfo p1{PeerId::random(), {}}, p2{PeerId::random(), {}}, p3{PeerId::random(), {}};
  ASSERT_TRUE(store.add_provider(text_bytes("k"), p1, t0));
  ASSERT_TRUE(store.add_provider(text_bytes("k"), p2, t0));
  ASSERT_TRUE(store.add_provider(text_bytes("k"), p1, t0 + seconds(5)));  // a refresh takes no room
  EXPECT_EQ(store.add_provider(text_bytes("k"), p3, t0).error().kind(), p2p::Errc::store_full);
  ASSERT_TRUE(store.add_provider(text_bytes("j"), p3, t0));
  EXPECT_EQ(store.add_provider(text_bytes("x"), p3, t0).error().kind(), p2p::Errc::store_full);
  EXPECT_EQ(store.providers(text_bytes("k"), t0).size(), 2u);
  // p2 expired, p1 was refreshed.
  auto later = store.providers(text_bytes("k"), t0 + seconds(12));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].id, p1.id);
  ASSERT_TRUE(store.add_provider(text_bytes("k"), p3, t0 + seconds(12)));
}

}  // namespace
}  // namespace p2p::kad
