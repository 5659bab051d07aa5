/*
 * Tests the limits of RecordStore: how many records and provider entries it holds in total, per
 * peer and per host, and when they expire. Time is an argument of the store's calls, so expiry is
 * tested by passing later instants instead of sleeping. The table tests build a new store for each
 * case, fill it up to a share, make one more call and then read the store back, so a refusal must
 * also leave no entry behind. The last test covers host_of, which reduces a connection's address
 * to the host that is charged.
 */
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
// The text must parse, as the result is dereferenced unchecked.
Multiaddr host(std::string_view text) { return *Multiaddr::parse(text); }
// An address without port or transport, the same form host_of returns for an IPv4 connection.
const Multiaddr kHost = host("/ip4/192.0.2.1");
// An entry put by `peer` from `at`.
std::optional<Origin> by(const PeerId& peer, const Multiaddr& at = kHost) { return Origin{peer, at}; }

TEST(KadRecordStore, RecordsAreBoundedAndExpire) {
  // Limits not named here, such as the shares per peer and per host, keep their defaults.
  RecordStore store(StoreLimits{.max_records = 2, .record_ttl = seconds(10), .max_provider_keys = 2, .max_providers_per_key = 2, .provider_ttl = seconds(10)});
  auto t0 = Clock::now();
  ASSERT_TRUE(store.put({text_bytes("a"), text_bytes("1")}, std::nullopt, t0));
  ASSERT_TRUE(store.put({text_bytes("b"), text_bytes("2")}, std::nullopt, t0));
  auto full = store.put({text_bytes("c"), text_bytes("3")}, std::nullopt, t0);
  ASSERT_FALSE(full);
  // Running out of room is reported as store_full, whichever limit was hit; the tests below tell
  // the limits apart by leaving the others with room.
  EXPECT_EQ(full.error().kind(), p2p::Errc::store_full);
  // A key already held may still change.
  ASSERT_TRUE(store.put({text_bytes("a"), text_bytes("1b")}, std::nullopt, t0 + seconds(5)));
  EXPECT_EQ(store.get(text_bytes("a"), t0 + seconds(5))->value, text_bytes("1b"));
  // "b" expires and makes room; "a", stored later, lives on.
  EXPECT_FALSE(store.get(text_bytes("b"), t0 + seconds(10)));
  // "b" was put at 0 s and ended at 10 s, while "a" was put again at 5 s and lasts until 15 s. At
  // 11 s one of the two slots is therefore free.
  ASSERT_TRUE(store.put({text_bytes("c"), text_bytes("3")}, std::nullopt, t0 + seconds(11)));
  // The count takes no time argument, so 2 here means the expired "b" was really removed and not
  // just hidden from get.
  EXPECT_EQ(store.num_records(), 2u);
  EXPECT_TRUE(store.get(text_bytes("a"), t0 + seconds(11)));
}

TEST(KadRecordStore, ProvidersAreBoundedPerKeyAndInKeys) {
  RecordStore store(StoreLimits{.max_records = 2, .record_ttl = seconds(10), .max_provider_keys = 2, .max_providers_per_key = 2, .provider_ttl = seconds(10)});
  auto t0 = Clock::now();
  PeerInfo p1{PeerId::random(), {}}, p2{PeerId::random(), {}}, p3{PeerId::random(), {}};
  ASSERT_TRUE(store.add_provider(text_bytes("k"), p1, kHost, t0));
  ASSERT_TRUE(store.add_provider(text_bytes("k"), p2, kHost, t0));
  ASSERT_TRUE(store.add_provider(text_bytes("k"), p1, kHost, t0 + seconds(5)));  // a refresh takes no room
  // The key holds p1 and p2, its limit of two, so a third provider is turned away.
  EXPECT_EQ(store.add_provider(text_bytes("k"), p3, kHost, t0).error().kind(), p2p::Errc::store_full);
  ASSERT_TRUE(store.add_provider(text_bytes("j"), p3, kHost, t0));
  // "k" and "j" use up the two provider keys; this refusal comes from the number of keys, not from
  // the providers of one key.
  EXPECT_EQ(store.add_provider(text_bytes("x"), p3, kHost, t0).error().kind(), p2p::Errc::store_full);
  EXPECT_EQ(store.providers(text_bytes("k"), t0).size(), 2u);
  // p2 expired, p1 was refreshed.
  auto later = store.providers(text_bytes("k"), t0 + seconds(12));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].id, p1.id);
  // The slot of the expired p2 can be used again, although p1 still holds the other.
  ASSERT_TRUE(store.add_provider(text_bytes("k"), p3, kHost, t0 + seconds(12)));
}

// Each peer's share of the stores: a table of what one peer does and
// whether the store takes it once that peer holds its share (2 of 4 slots).
TEST(KadRecordStore, EachPeerHasAShareOfTheRecords) {
  // The two prepared records leave two of the four slots free, so a refusal in the table comes
  // from the share of the peer and not from a full store.
  const StoreLimits limits{.max_records = 4,
                           .record_ttl = seconds(10),
                           .max_provider_keys = 4,
                           .max_providers_per_key = 4,
                           .provider_ttl = seconds(10),
                           .max_records_per_peer = 2,
                           .max_provider_keys_per_peer = 2};
  auto t0 = Clock::now();
  PeerId flooder = PeerId::random(), other = PeerId::random();
  struct Case {
    const char* name;
    // std::nullopt stands for a record of our own, which is charged to no peer.
    std::optional<Origin> from;
    std::string key;
    // Offset from t0 at which the tested call is made; {} is zero.
    Clock::duration at;
    bool taken;
  };
  // In the last case the flooder's f1 from 0 s has ended at 10 s, but f2 from 1 s has not. It
  // holds one record then, and f3 becomes its second.
  const Case cases[] = {
      {"a third new key of the flooder", by(flooder), "f3", {}, false},
      {"its own key again (a new value)", by(flooder), "f1", {}, true},
      {"another peer's new key", by(other, host("/ip4/192.0.2.2")), "o1", {}, true},
      {"our own new key", std::nullopt, "mine", {}, true},
      {"a new key of the flooder once its first expired", by(flooder), "f3", seconds(10), true},
  };
  for (const auto& c : cases) {
    RecordStore store(limits);
    ASSERT_TRUE(store.put({text_bytes("f1"), text_bytes("1")}, by(flooder), t0));
    ASSERT_TRUE(store.put({text_bytes("f2"), text_bytes("2")}, by(flooder), t0 + seconds(1)));
    auto r = store.put({text_bytes(c.key), text_bytes("new")}, c.from, t0 + c.at);
    EXPECT_EQ(r.has_value(), c.taken) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), p2p::Errc::store_full) << c.name;
    }
    // Reading the key back catches a put that reports failure but stores the record anyway, or the
    // reverse.
    EXPECT_EQ(store.get(text_bytes(c.key), t0 + c.at).has_value(), c.taken) << c.name;
  }

  // Taking over a key moves it to the new putter's share, and frees the old
  // one's: the flooder can put a new key after `other` replaced one of its.
  RecordStore store(limits);
  ASSERT_TRUE(store.put({text_bytes("f1"), text_bytes("1")}, by(flooder), t0));
  ASSERT_TRUE(store.put({text_bytes("f2"), text_bytes("2")}, by(flooder), t0));
  // The flooder now holds f2 alone, so f3 below fits as its second record and f4 would be its
  // third. The store itself has three of four slots taken at that point, so f4 fails on the share.
  ASSERT_TRUE(store.put({text_bytes("f1"), text_bytes("o")}, by(other), t0));
  ASSERT_TRUE(store.put({text_bytes("f3"), text_bytes("3")}, by(flooder), t0));
  EXPECT_FALSE(store.put({text_bytes("f4"), text_bytes("4")}, by(flooder), t0));
  // A refused take-over leaves the record as it was.
  ASSERT_TRUE(store.put({text_bytes("o2"), text_bytes("o")}, by(other), t0));
  // `other` already holds f1 and o2. Replacing f2 needs no new slot in the store but would be its
  // third record, so the share is checked on a take-over too.
  EXPECT_FALSE(store.put({text_bytes("f2"), text_bytes("x")}, by(other), t0));
  EXPECT_EQ(store.get(text_bytes("f2"), t0)->value, text_bytes("2"));
}

TEST(KadRecordStore, EachPeerHasAShareOfTheProviderKeys) {
  // The share here counts the keys a peer provides, not the records it puts. With k1 and k2 held
  // by the flooder, two of the four keys remain free for others.
  const StoreLimits limits{.max_records = 4,
                           .record_ttl = seconds(10),
                           .max_provider_keys = 4,
                           .max_providers_per_key = 4,
                           .provider_ttl = seconds(10),
                           .max_records_per_peer = 2,
                           .max_provider_keys_per_peer = 2};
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
  // As with records, the last case works because k1 ends at 10 s while k2, added one second later,
  // still counts.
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
    ASSERT_TRUE(store.add_provider(text_bytes("k1"), flooder, kHost, t0));
    ASSERT_TRUE(store.add_provider(text_bytes("k2"), flooder, kHost, t0 + seconds(1)));
    // Our own entries are added without a host, which exempts them from the shares.
    auto r = store.add_provider(text_bytes(c.key), c.provider, c.ours ? std::nullopt : std::optional(kHost), t0 + c.at);
    EXPECT_EQ(r.has_value(), c.taken) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), p2p::Errc::store_full) << c.name;
    }
    auto listed = store.providers(text_bytes(c.key), t0 + c.at);
    // Looks for the provider itself and not just a non-empty list, since k1 already lists the
    // flooder when another peer joins it.
    bool found = std::any_of(listed.begin(), listed.end(), [&](const PeerInfo& p) { return p.id == c.provider.id; });
    EXPECT_EQ(found, c.taken) << c.name;
  }
}

// Each host's share, whatever the number of peer ids it puts with: host H
// holds 3 of 8 records, by two peers (a at its own share of 2, and b).
TEST(KadRecordStore, EachHostHasAShareOfTheRecords) {
  // The three prepared records leave five slots free in the store, and b is one short of its own
  // share, so each limit can be reached separately.
  const StoreLimits limits{.max_records = 8,
                           .record_ttl = seconds(10),
                           .max_records_per_peer = 2,
                           .max_records_per_host = 3};
  auto t0 = Clock::now();
  const Multiaddr h = kHost, g = host("/ip6/2001:db8::");
  PeerId a = PeerId::random(), b = PeerId::random(), c = PeerId::random();
  struct Case {
    const char* name;
    std::optional<Origin> from;
    std::string key;
    Clock::duration at;
    bool taken;
  };
  // The share of the peer and that of the host are checked independently. c holds nothing yet is
  // refused from H, which is at 3; a is refused from G, which holds nothing, because a is at 2.
  // When b takes over a1, H stays at 3 and b rises from 1 to 2, so both limits hold. At 10 s a1
  // has ended, which leaves H with 2.
  const Case cases[] = {
      {"a fresh peer id of the host on a new key", by(c, h), "c1", {}, false},
      {"a peer of the host on its own key again", by(b, h), "b1", {}, true},
      {"a peer of the host taking over another's key", by(b, h), "a1", {}, true},
      {"a peer of another host", by(c, g), "c1", {}, true},
      {"a peer at its own share, from another host", by(a, g), "a3", {}, false},
      {"our own new key", std::nullopt, "mine", {}, true},
      {"a fresh peer id of the host once its first record expired", by(c, h), "c1", seconds(10), true},
  };
  for (const auto& tc : cases) {
    RecordStore store(limits);
    ASSERT_TRUE(store.put({text_bytes("a1"), text_bytes("1")}, by(a, h), t0));
    ASSERT_TRUE(store.put({text_bytes("a2"), text_bytes("2")}, by(a, h), t0 + seconds(1)));
    ASSERT_TRUE(store.put({text_bytes("b1"), text_bytes("3")}, by(b, h), t0 + seconds(1)));
    auto r = store.put({text_bytes(tc.key), text_bytes("new")}, tc.from, t0 + tc.at);
    EXPECT_EQ(r.has_value(), tc.taken) << tc.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), p2p::Errc::store_full) << tc.name;
    }
    auto got = store.get(text_bytes(tc.key), t0 + tc.at);
    // The value is compared because a1 and b1 exist before the tested put; finding the key alone
    // would not show that it was replaced.
    EXPECT_EQ(got && got->value == text_bytes("new"), tc.taken) << tc.name;
  }

  // A key another host takes over leaves the host's share: a fresh peer id
  // of H may then put one.
  RecordStore store(limits);
  ASSERT_TRUE(store.put({text_bytes("a1"), text_bytes("1")}, by(a, h), t0));
  ASSERT_TRUE(store.put({text_bytes("a2"), text_bytes("2")}, by(a, h), t0));
  ASSERT_TRUE(store.put({text_bytes("b1"), text_bytes("3")}, by(b, h), t0));
  // This moves a1 from H to G, so H drops from 3 to 2. The put of c1 brings it back to 3, and c2
  // is refused even though its peer id is new and the store holds 4 of 8.
  ASSERT_TRUE(store.put({text_bytes("a1"), text_bytes("g")}, by(c, g), t0));
  EXPECT_TRUE(store.put({text_bytes("c1"), text_bytes("4")}, by(PeerId::random(), h), t0));
  EXPECT_FALSE(store.put({text_bytes("c2"), text_bytes("5")}, by(PeerId::random(), h), t0));
}

// The same for provider entries: host H holds 3 (a on k1 and k2, b on k1),
// its share of the store; of one key's providers it may be 2.
TEST(KadRecordStore, EachHostHasAShareOfTheProviders) {
  // The host limit counts entries, not distinct keys: H has two keys here but three entries, which
  // is its full share.
  const StoreLimits limits{.max_provider_keys = 8,
                           .max_providers_per_key = 4,
                           .provider_ttl = seconds(10),
                           .max_provider_keys_per_peer = 2,
                           .max_providers_per_host = 3,
                           .max_providers_per_key_per_host = 2};
  auto t0 = Clock::now();
  const Multiaddr h = kHost, g = host("/ip4/192.0.2.2");
  PeerInfo a{PeerId::random(), {}}, b{PeerId::random(), {}}, c{PeerId::random(), {}}, me{PeerId::random(), {}};
  struct Case {
    const char* name;
    PeerInfo provider;
    std::optional<Multiaddr> from;
    std::string key;
    Clock::duration at;
    bool taken;
  };
  // A refresh replaces an entry already counted, so b passes with H at its limit. The prepared
  // entries were all added at t0, so at 10 s H holds none.
  const Case cases[] = {
      {"a fresh peer id of the host on a new key", c, h, "k3", {}, false},
      {"a peer of the host refreshing its entry", b, h, "k1", {}, true},
      {"a peer of another host on a key of the host", c, g, "k1", {}, true},
      {"ourselves", me, std::nullopt, "k1", {}, true},
      {"a fresh peer id of the host once its entries expired", c, h, "k3", seconds(10), true},
  };
  for (const auto& tc : cases) {
    RecordStore store(limits);
    ASSERT_TRUE(store.add_provider(text_bytes("k1"), a, h, t0));
    ASSERT_TRUE(store.add_provider(text_bytes("k2"), a, h, t0));
    ASSERT_TRUE(store.add_provider(text_bytes("k1"), b, h, t0));
    auto r = store.add_provider(text_bytes(tc.key), tc.provider, tc.from, t0 + tc.at);
    EXPECT_EQ(r.has_value(), tc.taken) << tc.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), p2p::Errc::store_full) << tc.name;
    }
    auto listed = store.providers(text_bytes(tc.key), t0 + tc.at);
    bool found = std::any_of(listed.begin(), listed.end(), [&](const PeerInfo& p) { return p.id == tc.provider.id; });
    EXPECT_EQ(found, tc.taken) << tc.name;
  }

  // Of one key's providers, one host is at most 2, whatever its share of the store.
  const StoreLimits roomy{.max_providers_per_key = 4, .max_providers_per_key_per_host = 2};
  RecordStore store(roomy);
  ASSERT_TRUE(store.add_provider(text_bytes("k"), a, h, t0));
  ASSERT_TRUE(store.add_provider(text_bytes("k"), b, h, t0));
  // The key has room for two more providers, as the next call from G shows; only H is at its limit
  // for it.
  EXPECT_EQ(store.add_provider(text_bytes("k"), c, h, t0).error().kind(), p2p::Errc::store_full);
  EXPECT_TRUE(store.add_provider(text_bytes("k"), c, g, t0));
  EXPECT_TRUE(store.add_provider(text_bytes("k"), a, h, t0 + seconds(1)));  // a refresh
  // a, b and c: the refused attempt of c from H added nothing, and the refresh of a did not list
  // it twice.
  EXPECT_EQ(store.providers(text_bytes("k"), t0 + seconds(1)).size(), 3u);
}

// Where a connection's entries are charged: its IP address (an IPv6 /64),
// and for a circuit the relay's.
TEST(KadRecordStore, AConnectionIsChargedToItsHostOrItsRelays) {
  const auto relay = PeerId::random().to_string(), peer = PeerId::random().to_string();
  struct Case {
    std::string remote;
    std::string host;
  };
  // Ports and transports are dropped, so many connections from one address share one charge. An
  // IPv6 address loses its lower 64 bits, and an IPv4-mapped one counts as its IPv4 address. A
  // circuit is charged to the relay, whatever peer is behind it. Where the relay is given by DNS
  // name there is no IP address to use, so its address up to and including the relay's id serves
  // as the host.
  const Case cases[] = {
      {"/ip4/192.0.2.1/tcp/4001", "/ip4/192.0.2.1"},
      {"/ip4/192.0.2.1/udp/4001/quic-v1", "/ip4/192.0.2.1"},
      {"/ip6/2001:db8::1:2/tcp/4001", "/ip6/2001:db8::"},
      {"/ip6/::ffff:192.0.2.1/tcp/4001", "/ip4/192.0.2.1"},
      {"/ip4/198.51.100.7/tcp/4001/p2p/" + relay + "/p2p-circuit/p2p/" + peer, "/ip4/198.51.100.7"},
      {"/ip4/198.51.100.7/udp/4001/quic-v1/p2p/" + relay + "/p2p-circuit", "/ip4/198.51.100.7"},
      {"/dns4/relay.example/tcp/4001/p2p/" + relay + "/p2p-circuit/p2p/" + peer,
       "/dns4/relay.example/tcp/4001/p2p/" + relay},
  };
  for (const auto& c : cases) {
    auto remote = Multiaddr::parse(c.remote);
    ASSERT_TRUE(remote) << c.remote;
    EXPECT_EQ(host_of(*remote).to_string(), c.host) << c.remote;
  }
}

}  // namespace
}  // namespace p2p::kad
