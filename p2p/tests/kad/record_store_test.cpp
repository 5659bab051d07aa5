#include "kad/record_store.hpp"
#include "p2p/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace p2p::kad {
namespace {

using Clock = RecordStore::Clock;
using std::chrono::seconds;

base::Bytes text_bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

TEST(KadRecordStore, RecordsAreBoundedAndExpire) {
  RecordStore store(RecordStore::Limits{2, seconds(10), 2, 2, seconds(10)});
  auto t0 = Clock::now();
  ASSERT_TRUE(store.put({text_bytes("a"), text_bytes("1")}, std::nullopt, t0));
  ASSERT_TRUE(store.put({text_bytes("b"), text_bytes("2")}, std::nullopt, t0));
  auto full = store.put({text_bytes("c"), text_bytes("3")}, std::nullopt, t0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), p2p::Errc::store_full);
  // A key already held may still change.
  ASSERT_TRUE(store.put({text_bytes("a"), text_bytes("1b")}, std::nullopt, t0 + seconds(5)));
  EXPECT_EQ(store.get(text_bytes("a"), t0 + seconds(5))->value, text_bytes("1b"));
  // "b" expires and makes room; "a", stored later, lives on.
  EXPECT_FALSE(store.get(text_bytes("b"), t0 + seconds(10)));
  ASSERT_TRUE(store.put({text_bytes("c"), text_bytes("3")}, std::nullopt, t0 + seconds(11)));
  EXPECT_EQ(store.num_records(), 2u);
  EXPECT_TRUE(store.get(text_bytes("a"), t0 + seconds(11)));
}

TEST(KadRecordStore, ProvidersAreBoundedPerKeyAndInKeys) {
  RecordStore store(RecordStore::Limits{2, seconds(10), 2, 2, seconds(10)});
  auto t0 = Clock::now();
  PeerInfo p1{PeerId::random(), {}}, p2{PeerId::random(), {}}, p3{PeerId::random(), {}};
  ASSERT_TRUE(store.add_provider(text_bytes("k"), p1, false, t0));
  ASSERT_TRUE(store.add_provider(text_bytes("k"), p2, false, t0));
  ASSERT_TRUE(store.add_provider(text_bytes("k"), p1, false, t0 + seconds(5)));  // a refresh takes no room
  EXPECT_EQ(store.add_provider(text_bytes("k"), p3, false, t0).error().kind(), p2p::Errc::store_full);
  ASSERT_TRUE(store.add_provider(text_bytes("j"), p3, false, t0));
  EXPECT_EQ(store.add_provider(text_bytes("x"), p3, false, t0).error().kind(), p2p::Errc::store_full);
  EXPECT_EQ(store.providers(text_bytes("k"), t0).size(), 2u);
  // p2 expired, p1 was refreshed.
  auto later = store.providers(text_bytes("k"), t0 + seconds(12));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].id, p1.id);
  ASSERT_TRUE(store.add_provider(text_bytes("k"), p3, false, t0 + seconds(12)));
}

// Each peer's share of the stores: a table of what one peer does and
// whether the store takes it once that peer holds its share (2 of 4 slots).
TEST(KadRecordStore, EachPeerHasAShareOfTheRecords) {
  const RecordStore::Limits limits{4, seconds(10), 4, 4, seconds(10), 2, 2};
  auto t0 = Clock::now();
  PeerId flooder = PeerId::random(), other = PeerId::random();
  struct Case {
    const char* name;
    std::optional<PeerId> from;
    std::string key;
    Clock::duration at;
    bool taken;
  };
  const Case cases[] = {
      {"a third new key of the flooder", flooder, "f3", {}, false},
      {"its own key again (a new value)", flooder, "f1", {}, true},
      {"another peer's new key", other, "o1", {}, true},
      {"our own new key", std::nullopt, "mine", {}, true},
      {"a new key of the flooder once its first expired", flooder, "f3", seconds(10), true},
  };
  for (const auto& c : cases) {
    RecordStore store(limits);
    ASSERT_TRUE(store.put({text_bytes("f1"), text_bytes("1")}, flooder, t0));
    ASSERT_TRUE(store.put({text_bytes("f2"), text_bytes("2")}, flooder, t0 + seconds(1)));
    auto r = store.put({text_bytes(c.key), text_bytes("new")}, c.from, t0 + c.at);
    EXPECT_EQ(r.has_value(), c.taken) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), p2p::Errc::store_full) << c.name;
    }
    EXPECT_EQ(store.get(text_bytes(c.key), t0 + c.at).has_value(), c.taken) << c.name;
  }

  // Taking over a key moves it to the new putter's share, and frees the old
  // one's: the flooder can put a new key after `other` replaced one of its.
  RecordStore store(limits);
  ASSERT_TRUE(store.put({text_bytes("f1"), text_bytes("1")}, flooder, t0));
  ASSERT_TRUE(store.put({text_bytes("f2"), text_bytes("2")}, flooder, t0));
  ASSERT_TRUE(store.put({text_bytes("f1"), text_bytes("o")}, other, t0));
  ASSERT_TRUE(store.put({text_bytes("f3"), text_bytes("3")}, flooder, t0));
  EXPECT_FALSE(store.put({text_bytes("f4"), text_bytes("4")}, flooder, t0));
  // A refused take-over leaves the record as it was.
  ASSERT_TRUE(store.put({text_bytes("o2"), text_bytes("o")}, other, t0));
  EXPECT_FALSE(store.put({text_bytes("f2"), text_bytes("x")}, other, t0));
  EXPECT_EQ(store.get(text_bytes("f2"), t0)->value, text_bytes("2"));
}

TEST(KadRecordStore, EachPeerHasAShareOfTheProviderKeys) {
  const RecordStore::Limits limits{4, seconds(10), 4, 4, seconds(10), 2, 2};
  auto t0 = Clock::now();
  PeerInfo flooder{PeerId::random(), {}}, other{PeerId::random(), {}}, me{PeerId::random(), {}};
  struct Case {
    const char* name;
    PeerInfo provider;
    bool ours;
    std::string key;
    Clock::duration at;
    bool taken;
  };
  const Case cases[] = {
      {"a third key of the flooder", flooder, false, "k3", {}, false},
      {"a refresh of a key it provides", flooder, false, "k1", {}, true},
      {"another peer on a key the flooder provides", other, false, "k1", {}, true},
      {"another peer on a new key", other, false, "o1", {}, true},
      {"ourselves on a new key", me, true, "m1", {}, true},
      {"a third key of the flooder once its first expired", flooder, false, "k3", seconds(10), true},
  };
  for (const auto& c : cases) {
    RecordStore store(limits);
    ASSERT_TRUE(store.add_provider(text_bytes("k1"), flooder, false, t0));
    ASSERT_TRUE(store.add_provider(text_bytes("k2"), flooder, false, t0 + seconds(1)));
    auto r = store.add_provider(text_bytes(c.key), c.provider, c.ours, t0 + c.at);
    EXPECT_EQ(r.has_value(), c.taken) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), p2p::Errc::store_full) << c.name;
    }
    auto listed = store.providers(text_bytes(c.key), t0 + c.at);
    bool found = std::any_of(listed.begin(), listed.end(), [&](const PeerInfo& p) { return p.id == c.provider.id; });
    EXPECT_EQ(found, c.taken) << c.name;
  }
}

}  // namespace
}  // namespace p2p::kad
