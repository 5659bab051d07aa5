#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gossipsub/harness.hpp"
#include "gossipsub/message_cache.hpp"

namespace p2p::gossipsub {
namespace {

using namespace testing;

pb::Message message_of(size_t size, const std::string& topic = kBroadcastTopic) {
  pb::Message m;
  m.set_topic(topic);
  m.set_data(std::string(size, 'x'));
  return m;
}

// Ids of one length, so that every message of one size costs the same.
std::string id_of(const std::string& source, int n) { return source + "-" + std::to_string(1000 + n); }

// Messages put in order, each from a source, of a size in units of `kUnit`
// data bytes; the budget is in units of what a message of one unit costs.
struct Put {
  std::string source;
  size_t units = 1;
};
struct CacheCase {
  const char* name;
  size_t budget_units;  // 0: no bound in bytes
  std::vector<Put> puts;
  std::vector<size_t> kept;  // indexes into `puts` still cached, in order
};

constexpr size_t kUnit = 10'000;

TEST(GossipsubMessageCache, BoundInBytesEvictsTheHeaviestSourceFirst) {
  const CacheCase cases[] = {
      {"no bound keeps everything", 0, {{"a"}, {"a"}, {"a"}, {"b"}}, {0, 1, 2, 3}},
      {"a full cache drops the oldest of the one source", 3, {{"a"}, {"a"}, {"a"}, {"a"}, {"a"}}, {2, 3, 4}},
      // The quiet source's one message outlives the flood around it.
      {"a heavy source evicts its own", 3, {{"q"}, {"h"}, {"h"}, {"h"}, {"h"}, {"h"}}, {0, 4, 5}},
      {"the quiet source's message comes last and stays", 3, {{"h"}, {"h"}, {"h"}, {"q"}}, {1, 2, 3}},
      // Two heavy sources end up with a share each.
      {"two floods share the cache", 4, {{"a"}, {"a"}, {"a"}, {"a"}, {"b"}, {"b"}, {"b"}}, {2, 3, 5, 6}},
      // One large message of the heavy source makes room from its small ones.
      {"a large message pushes out several", 4, {{"q"}, {"h"}, {"h"}, {"h"}, {"h", 2}}, {0, 3, 4}},
      {"a message larger than the budget is not cached", 2, {{"q"}, {"h", 3}}, {0}},
  };
  const size_t unit = MessageCache::charge(id_of("q", 0), message_of(kUnit));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A budget of k units and a half holds k messages of one unit.
    size_t budget = c.budget_units == 0 ? 0 : c.budget_units * unit + unit / 2;
    MessageCache cache(5, 3, budget);
    std::vector<std::string> ids;
    for (size_t i = 0; i < c.puts.size(); ++i) {
      const Put& p = c.puts[i];
      ids.push_back(id_of(p.source, static_cast<int>(i)));
      cache.put(ids.back(), message_of(p.units * kUnit), p.source);
    }
    std::vector<size_t> kept;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (cache.get(ids[i])) kept.push_back(i);
    }
    EXPECT_EQ(kept, c.kept);
    if (budget > 0) {
      EXPECT_LE(cache.bytes(), budget);
    }
    // The sources' shares add up to the whole.
    size_t sum = 0;
    for (const char* s : {"a", "b", "q", "h"}) sum += cache.bytes_of(s);
    EXPECT_EQ(sum, cache.bytes());
    // What is gone is not advertised either: an IHAVE for it would be a
    // promise broken.
    auto advertised = cache.gossip_ids(kBroadcastTopic);
    EXPECT_EQ(advertised.size(), kept.size());
    for (const auto& id : advertised) EXPECT_NE(cache.get(id), nullptr) << id;
  }
}

TEST(GossipsubMessageCache, WindowsForgetWhatTheyHoldAndOnlyThat) {
  const size_t unit = MessageCache::charge(id_of("q", 0), message_of(kUnit));
  MessageCache cache(3, 2, 2 * unit + unit / 2);
  const auto m = message_of(kUnit);
  ASSERT_TRUE(cache.put("id-a", m, "a"));
  ASSERT_TRUE(cache.put("id-b", m, "b"));
  ASSERT_FALSE(cache.put("id-a", m, "a")) << "an id is cached once";
  ASSERT_TRUE(cache.put("id-c", m, "a"));  // pushes out id-a
  EXPECT_EQ(cache.get("id-a"), nullptr);
  cache.shift();
  // id-a is cached again, in the newest window, after its first copy was
  // evicted: the old window's going must not take the new copy with it.
  ASSERT_TRUE(cache.put("id-a", m, "c"));  // pushes out id-b or id-c, both one unit
  cache.shift();
  cache.shift();  // the first window goes
  EXPECT_NE(cache.get("id-a"), nullptr);
  EXPECT_EQ(cache.get("id-b"), nullptr);
  EXPECT_EQ(cache.get("id-c"), nullptr);
  EXPECT_EQ(cache.bytes(), cache.bytes_of("c"));
  cache.shift();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(cache.bytes_of("c"), 0u);
}

// Through the router: a peer relaying large valid messages as fast as it
// can fills the cache with its own, and the message of a quiet peer stays
// there to be had by IWANT for as long as the gossip windows advertise it.
TEST(GossipsubMessageCache, FloodLeavesTheQuietPeersMessageServable) {
  GossipsubConfig cfg;
  cfg.max_cache_bytes = 1024 * 1024;
  RouterFixture f(kBroadcastTopic, 3, cfg, 7);
  RawPeer& quiet = f.peers[0];
  RawPeer& heavy = f.peers[1];
  RawPeer& asker = f.peers[2];
  Keypair quiet_author = Keypair::generate(), heavy_author = Keypair::generate();
  auto kept = signed_message(quiet_author, kBroadcastTopic, "quiet", 1);
  ASSERT_TRUE(quiet.publish(*f.r, kept));
  // Some 6 MiB of valid messages, six times the cache.
  for (uint64_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(heavy.publish(*f.r, signed_message(heavy_author, kBroadcastTopic, std::string(60'000, 'h'), i + 1)));
    if (i % 40 == 39) f.heartbeat();  // two heartbeats: the quiet message is still in a gossip window
  }
  f.events();
  f.drain_all();
  EXPECT_GT(f.r->stats().cache_evictions, 80u);

  pb::RPC want;
  auto* iw = want.mutable_control()->add_iwant();
  iw->add_message_ids(message_id(kept));
  iw->add_message_ids(message_id(signed_message(heavy_author, kBroadcastTopic, std::string(60'000, 'h'), 1)));
  iw->add_message_ids(message_id(signed_message(heavy_author, kBroadcastTopic, std::string(60'000, 'h'), 100)));
  ASSERT_TRUE(asker.send(*f.r, want));
  auto served = messages_in(asker.drain(*f.r));
  std::vector<std::string> data;
  for (const auto& m : served) data.push_back(m.data().substr(0, 5));
  // The quiet message and the heavy peer's newest; its first was pushed out.
  EXPECT_EQ(data, (std::vector<std::string>{"quiet", "hhhhh"}));
}

}  // namespace
}  // namespace p2p::gossipsub
