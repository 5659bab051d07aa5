/*
 * Drives the resolver against a fake DNS server in the same process and checks both the answers
 * and how many queries reached the server. Most tests go through `with_resolver`, which lets a
 * setup callback fill the server and adjust the config, then creates the resolver and runs a
 * coroutine body to its end. Server, resolver and body share one `io_context` run by the test's
 * own thread, so query counters and captured locals need no locking. Query counts are the main
 * evidence: they tell a cached or local answer from one that used the network, and show how many
 * attempts were spent.
 */
#include "p2p/dns_resolver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "dns/fake_dns_server.hpp"
#include "p2p/error.hpp"
#include "secure/async_test.hpp"

namespace p2p::dns {
namespace {

using namespace std::chrono_literals;
using p2p::testing::run_async;
using testing::FakeDnsServer;
using Addresses = std::vector<asio::ip::address>;

// Runs `fn(resolver)` against `server` (set up by `setup`) on one io_context.
template <class Fn>
void with_resolver(std::function<void(FakeDnsServer&, ResolverConfig&)> setup, Fn fn) {
  asio::io_context io;
  FakeDnsServer server(io);
  auto config = server.config();
  // `setup` must run before `Resolver::create`, since it edits `config` in place and the resolver
  // is created from the result.
  setup(server, config);
  auto resolver = Resolver::create(io.get_executor(), config);
  bool done = false;
  // `fn` may be a lambda whose coroutine reads its captures through the closure, not its own
  // frame. The closure is a parameter here, so it outlives the run.
  asio::co_spawn(io, fn(resolver, server), [&](std::exception_ptr e) {
    done = true;
    // Stopping the context ends `run_for` as soon as the body finishes, even if the server still
    // has reads pending. The exception is rethrown last, so it leaves through `run_for` and fails
    // the test with its own message.
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  // The 30 s is only a ceiling against a hang; a body that never finishes leaves `done` false.
  io.run_for(30s);
  EXPECT_TRUE(done) << "the test body did not finish in time";
}

// `make_address` throws on malformed text, so a typo in an expected address fails the test instead
// of comparing against an empty address.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

TEST(DnsResolver, AnswersFromTheServerAndThenFromTheCache) {
  SKIP_OUTSIDE_NETNS();
  with_resolver(
      [](FakeDnsServer& s, ResolverConfig&) {
        s.add(Record::a("node.test", 300, {192, 0, 2, 7}));
        s.add(Record::a("node.test", 300, {192, 0, 2, 8}));
        s.add(Record::aaaa("node.test", 300, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
        // Two strings of one record are one value (a long entry split at 255 bytes).
        s.add(Record::txt("_dnsaddr.node.test", 300, {"dnsaddr=/ip4/192.0.2.7", "/tcp/4001"}));
        s.add(Record::txt("_dnsaddr.node.test", 300, {"other"}));
        s.add(Record::cname("alias.test", 300, "node.test"));
      },
      [](std::shared_ptr<Resolver> r, FakeDnsServer& s) -> asio::awaitable<void> {
        auto v4 = co_await r->lookup_ip("node.test", IpFamily::v4);
        // gtest's own ASSERT macros contain a plain `return`, which a coroutine may not use, hence
        // the CO_ forms in the bodies.
        CO_ASSERT_OK(v4);
        EXPECT_EQ(*v4, (Addresses{ip("192.0.2.7"), ip("192.0.2.8")}));
        // DNS names ignore case, and a trailing dot only marks the root, so this is the same name
        // as `node.test`. The `any` lookup below, spelled the first way, relies on this answer
        // being cached under that name.
        auto v6 = co_await r->lookup_ip("NODE.test.", IpFamily::v6);
        CO_ASSERT_OK(v6);
        EXPECT_EQ(*v6, (Addresses{ip("2001:db8::1")}));
        // Both families, IPv6 first; both questions are cached by now.
        auto asked = s.udp_queries();
        auto any = co_await r->lookup_ip("node.test", IpFamily::any);
        CO_ASSERT_OK(any);
        EXPECT_EQ(*any, (Addresses{ip("2001:db8::1"), ip("192.0.2.7"), ip("192.0.2.8")}));
        EXPECT_EQ(s.udp_queries(), asked);
        auto txt = co_await r->lookup_txt("_dnsaddr.node.test");
        CO_ASSERT_OK(txt);
        EXPECT_EQ(*txt, (std::vector<std::string>{"dnsaddr=/ip4/192.0.2.7/tcp/4001", "other"}));
        // An alias leads to its target's records.
        auto alias = co_await r->lookup_ip("alias.test", IpFamily::v4);
        CO_ASSERT_OK(alias);
        EXPECT_EQ(*alias, (Addresses{ip("192.0.2.7"), ip("192.0.2.8")}));
        // Four distinct questions: A and AAAA for `node.test`, TXT for `_dnsaddr.node.test` and A
        // for `alias.test`. The `any` lookup adds none, as it reuses the first two.
        EXPECT_EQ(r->cached(), 4u);
      });
}

// Names that never reach a server, and the errors of names that do not resolve.
TEST(DnsResolver, LocalNamesAndFailures) {
  SKIP_OUTSIDE_NETNS();
  auto hosts = std::string(::testing::TempDir()) + "/resolver_hosts";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // resolver is created. Its lines mix spaces and tabs, a second name, a trailing comment and a
  // line with no address, which must not spoil the others.
  std::ofstream(hosts) << "# fixed names\n192.0.2.50 fixed.test  fixed\n2001:db8::50\tfixed.test # v6 too\nbad line\n";
  struct Case {
    const char* name;
    IpFamily family;
    Addresses want;
    std::error_code kind;  // the error's kind when `want` is empty
    bool asks;         // whether the server hears of it
  };
  // Hosts entries are expected in file order, so `fixed.test` gives IPv4 first, while `localhost`
  // names and server answers put IPv6 first. An address literal asked for in the other family is
  // not found and causes no query.
  const Case cases[] = {
      {"localhost", IpFamily::v4, {ip("127.0.0.1")}, {}, false},
      {"api.localhost", IpFamily::any, {ip("::1"), ip("127.0.0.1")}, {}, false},
      {"192.0.2.1", IpFamily::v4, {ip("192.0.2.1")}, {}, false},
      {"192.0.2.1", IpFamily::v6, {}, p2p::Errc::not_found, false},
      {"fixed.test", IpFamily::any, {ip("192.0.2.50"), ip("2001:db8::50")}, {}, false},
      {"FIXED", IpFamily::v4, {ip("192.0.2.50")}, {}, false},
      {"nothing.invalid", IpFamily::v4, {}, p2p::Errc::not_found, false},
      {"no..such", IpFamily::v4, {}, p2p::Errc::invalid_name, false},
      {"bad name.test", IpFamily::v4, {}, p2p::Errc::invalid_name, false},
      {"missing.test", IpFamily::v4, {}, p2p::Errc::not_found, true},   // NXDOMAIN
      {"txt-only.test", IpFamily::any, {}, p2p::Errc::not_found, true},  // the name has no address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server and resolver, so the query count starts at zero and no cached
    // answer carries over from the case before.
    with_resolver(
        [&](FakeDnsServer& s, ResolverConfig& config) {
          config.hosts_file = hosts;
          // The TXT record makes the name exist, so its address questions get an answer without
          // addresses rather than NXDOMAIN; both must end as `not_found`.
          s.add(Record::txt("txt-only.test", 60, {"x"}));
        },
        [&](std::shared_ptr<Resolver> r, FakeDnsServer& s) -> asio::awaitable<void> {
          auto got = co_await r->lookup_ip(c.name, c.family);
          if (c.want.empty()) {
            CO_ASSERT_TRUE(!got);
            EXPECT_EQ(got.error().root_kind(), c.kind) << got.error().to_string();
          } else {
            CO_ASSERT_OK(got);
            EXPECT_EQ(*got, c.want);
          }
          EXPECT_EQ(s.udp_queries() > 0, c.asks);
        });
  }
  std::remove(hosts.c_str());
}

// An answer too big for UDP comes back truncated and is asked again over TCP.
TEST(DnsResolver, TruncatedAnswerIsAskedAgainOverTcp) {
  SKIP_OUTSIDE_NETNS();
  with_resolver(
      [](FakeDnsServer& s, ResolverConfig&) {
        s.set_handler([](const Message& q, bool over_tcp) -> std::optional<Message> {
          auto m = FakeDnsServer::reply(q);
          // The truncated UDP reply carries no records, so whatever the lookup returns can only
          // have come over TCP.
          if (!over_tcp) {
            m.flags |= kFlagTruncated;
            return m;
          }
          // 40 strings of 200 bytes make 8000 bytes of text. The letter wraps after 26, so record
          // 26 repeats record 0, and the expected size of 40 also shows that equal values are not
          // merged.
          for (int i = 0; i < 40; ++i)
            m.answers.push_back(Record::txt(q.questions[0].name, 60, {std::string(200, 'a' + i % 26)}));
          return m;
        });
      },
      [](std::shared_ptr<Resolver> r, FakeDnsServer& s) -> asio::awaitable<void> {
        auto txt = co_await r->lookup_txt("_dnsaddr.big.test");
        CO_ASSERT_OK(txt);
        EXPECT_EQ(txt->size(), 40u);
        // One query on each transport: truncation leads straight to TCP, without a second try over
        // UDP.
        EXPECT_EQ(s.udp_queries(), 1u);
        EXPECT_EQ(s.tcp_queries(), 1u);
      });
}

// What a server may send that is no answer: each is ignored, so the lookup
// runs to its timeout, once per attempt, and fails as a timeout.
TEST(DnsResolver, StrayAnswersAreIgnoredUntilTheTimeout) {
  SKIP_OUTSIDE_NETNS();
  struct Case {
    const char* name;
    std::function<std::optional<Message>(const Message&)> answer;
  };
  const Case cases[] = {
      {"silence", [](const Message&) { return std::nullopt; }},
      {"another id",
       [](const Message& q) {
         auto m = FakeDnsServer::reply(q);
         // Flipping the lowest bit always gives a different id, while the question and the record
         // stay right. The id alone must rule the reply out.
         m.id ^= 1;
         m.answers.push_back(Record::a(q.questions[0].name, 60, {192, 0, 2, 66}));
         return std::optional(m);
       }},
      {"another question",
       [](const Message& q) {
         auto m = FakeDnsServer::reply(q);
         m.questions[0].name = "elsewhere.test";
         m.answers.push_back(Record::a("elsewhere.test", 60, {192, 0, 2, 66}));
         return std::optional(m);
       }},
      {"a query, not a response",
       [](const Message& q) {
         // Copying the query instead of calling `reply` leaves the response flag unset, though id
         // and question both match.
         auto m = q;
         m.answers.push_back(Record::a(q.questions[0].name, 60, {192, 0, 2, 66}));
         return std::optional(m);
       }},
      {"more records than a message may hold",
       [](const Message& q) {
         auto m = FakeDnsServer::reply(q);
         // The `<=` makes `kMaxRecords` + 1 records, one past the limit. Each record alone would
         // be a good answer, so accepting the message would make the lookup succeed.
         for (size_t i = 0; i <= kMaxRecords; ++i) m.answers.push_back(Record::a(q.questions[0].name, 60, {192, 0, 2, 1}));
         return std::optional(m);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_resolver(
        [&](FakeDnsServer& s, ResolverConfig& config) {
          // Two attempts of 150 ms keep each case near 300 ms and explain the two queries expected
          // below.
          config.timeout = 150ms;
          config.attempts = 2;
          s.set_handler([&](const Message& q, bool) { return c.answer(q); });
        },
        [](std::shared_ptr<Resolver> r, FakeDnsServer& s) -> asio::awaitable<void> {
          auto got = co_await r->lookup_ip("node.test", IpFamily::v4);
          CO_ASSERT_TRUE(!got);
          EXPECT_EQ(got.error().root_kind(), p2p::Errc::timeout) << got.error().to_string();
          EXPECT_EQ(s.udp_queries(), 2u);
          // A lookup that timed out leaves nothing in the cache, so a later one would ask again.
          EXPECT_EQ(r->cached(), 0u);
        });
  }
}

// Two servers asked at once: one that fails the question does not fail the
// lookup while the other answers. Asked one at a time, a silent first
// server leaves the second attempt to the next one.
TEST(DnsResolver, OtherServersAnswerWhenOneFails) {
  SKIP_OUTSIDE_NETNS();
  for (size_t concurrent : {1u, 2u}) {
    SCOPED_TRACE(concurrent);
    asio::io_context io;
    FakeDnsServer bad(io), good(io);
    good.add(Record::a("node.test", 60, {192, 0, 2, 9}));
    bad.set_handler([concurrent](const Message& q, bool) -> std::optional<Message> {
      // Silence makes the first attempt wait out its 200 ms before the other server gets its turn.
      // With two asked together, the failure reply arrives while the good server can still answer.
      if (concurrent == 1) return std::nullopt;
      return FakeDnsServer::reply(q, 2);  // SERVFAIL
    });
    ResolverConfig config = good.config();
    // The failing server has to come first; otherwise the one-at-a-time run would succeed without
    // asking it.
    config.name_servers = {bad.endpoint(), good.endpoint()};
    config.concurrent_requests = concurrent;
    config.timeout = 200ms;
    auto r = Resolver::create(io.get_executor(), config);
    // The optional tells whether the lookup finished at all, the `Result` inside whether it
    // succeeded, so the two are asserted in that order.
    std::optional<base::Result<Addresses>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          got = co_await r->lookup_ip("node.test", IpFamily::v4);
          io.stop();
        },
        asio::detached);
    io.run_for(5s);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().to_string();
    EXPECT_EQ(**got, (Addresses{ip("192.0.2.9")}));
    // One query each in both modes: one per attempt when asked in turn, both in the first attempt
    // when asked together.
    EXPECT_EQ(bad.udp_queries(), 1u);
    EXPECT_EQ(good.udp_queries(), 1u);
  }
}

// Every server failing the question fails the lookup as a server failure.
TEST(DnsResolver, ServerErrorsFailTheLookup) {
  SKIP_OUTSIDE_NETNS();
  with_resolver(
      [](FakeDnsServer& s, ResolverConfig&) {
        s.set_handler([](const Message& q, bool) { return std::optional(FakeDnsServer::reply(q, 5)); });  // REFUSED
      },
      [](std::shared_ptr<Resolver> r, FakeDnsServer& s) -> asio::awaitable<void> {
        auto got = co_await r->lookup_txt("_dnsaddr.node.test");
        CO_ASSERT_TRUE(!got);
        EXPECT_EQ(got.error().root_kind(), p2p::Errc::server_failure) << got.error().to_string();
        // The same server is asked twice, so a refusal uses up an attempt rather than ending the
        // lookup.
        EXPECT_EQ(s.udp_queries(), 2u);
      });
}

// The cache keeps `cache_size` questions, the least recently used going
// first, nothing with TTL 0, and nothing past its TTL.
TEST(DnsResolver, CacheIsBoundedAndHonoursTtl) {
  SKIP_OUTSIDE_NETNS();
  with_resolver(
      [](FakeDnsServer& s, ResolverConfig& config) {
        config.cache_size = 2;
        for (auto name : {"a.test", "b.test", "c.test"}) s.add(Record::a(name, 300, {192, 0, 2, 1}));
        s.add(Record::a("zero.test", 0, {192, 0, 2, 2}));
        s.add(Record::a("short.test", 1, {192, 0, 2, 3}));
      },
      [](std::shared_ptr<Resolver> r, FakeDnsServer& s) -> asio::awaitable<void> {
        // Returns how many queries one lookup caused: 0 for a cache hit, 1 when the server was
        // asked, since a single family is a single question.
        auto ask = [&](const char* name) -> asio::awaitable<size_t> {
          auto before = s.udp_queries();
          auto got = co_await r->lookup_ip(name, IpFamily::v4);
          EXPECT_TRUE(got) << name;
          co_return s.udp_queries() - before;
        };
        EXPECT_EQ(co_await ask("a.test"), 1u);
        EXPECT_EQ(co_await ask("b.test"), 1u);
        EXPECT_EQ(co_await ask("a.test"), 0u);  // a is now the most recent
        EXPECT_EQ(co_await ask("c.test"), 1u);  // b goes
        EXPECT_EQ(r->cached(), 2u);
        EXPECT_EQ(co_await ask("a.test"), 0u);
        // After `c.test` pushed out `b.test` the cache held a and c, and the hit on a left c the
        // oldest. Asking b again therefore evicts c.
        EXPECT_EQ(co_await ask("b.test"), 1u);
        EXPECT_EQ(co_await ask("zero.test"), 1u);
        // A second query in a row shows that the TTL 0 answer was used once but not stored.
        EXPECT_EQ(co_await ask("zero.test"), 1u);
        EXPECT_EQ(co_await ask("short.test"), 1u);
        EXPECT_EQ(co_await ask("short.test"), 0u);
        // Just over the record's TTL of 1 s, so the entry that was a hit a moment ago has expired.
        co_await p2p::testing::sleep_for(1100ms);
        EXPECT_EQ(co_await ask("short.test"), 1u);
      });
}

// Lookups waiting for the network are bounded; one more is refused at once.
TEST(DnsResolver, LookupsInFlightAreBounded) {
  SKIP_OUTSIDE_NETNS();
  with_resolver(
      [](FakeDnsServer& s, ResolverConfig& config) {
        config.max_lookups = 1;
        config.timeout = 300ms;
        config.attempts = 1;
        s.set_handler([](const Message&, bool) { return std::nullopt; });
      },
      [](std::shared_ptr<Resolver> r, FakeDnsServer&) -> asio::awaitable<void> {
        std::optional<base::Result<Addresses>> first;
        // Runs beside this body and writes to its local `first` by reference, so the body must not
        // return before `first` is set; the polling loop below sees to that.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> { first = co_await r->lookup_ip("slow.test", IpFamily::v4); },
            asio::detached);
        // Long enough for the first lookup to start and take the only place, and well short of its
        // 300 ms timeout.
        co_await p2p::testing::sleep_for(50ms);
        auto second = co_await r->lookup_ip("other.test", IpFamily::v4);
        CO_ASSERT_TRUE(!second);
        EXPECT_EQ(second.error().root_kind(), p2p::Errc::busy);
        while (!first) co_await p2p::testing::sleep_for(20ms);
        EXPECT_EQ(first->error().root_kind(), p2p::Errc::timeout);
        // Its place is free again.
        auto third = co_await r->lookup_ip("other.test", IpFamily::v4);
        // A timeout instead of `busy` proves this lookup was admitted, so a lookup that fails
        // gives its place back too.
        EXPECT_EQ(third.error().root_kind(), p2p::Errc::timeout);
      });
}

// The preset is Cloudflare's; no test asks it.
TEST(DnsResolver, PresetIsCloudflare) {
  auto preset = ResolverConfig{}.name_servers;
  ASSERT_EQ(preset.size(), 4u);
  // The order of the list is part of the check: an IPv4 server comes first and an IPv6 one last.
  EXPECT_EQ(preset[0], asio::ip::udp::endpoint(ip("1.1.1.1"), 53));
  EXPECT_EQ(preset[3], asio::ip::udp::endpoint(ip("2606:4700:4700::1001"), 53));
  ResolverConfig c;
  EXPECT_EQ(c.timeout, 5s);
  EXPECT_EQ(c.attempts, 2u);
  EXPECT_EQ(c.cache_size, 32u);
  EXPECT_EQ(c.concurrent_requests, 2u);
}

}  // namespace
}  // namespace p2p::dns
