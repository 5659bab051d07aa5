// One DCUtR round over an in-memory pipe: what each side learns, the
// measured round trip, and the faults that end a round.
#include "dcutr/exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "dcutr/message.hpp"
#include "p2p/error.hpp"
#include "p2p/identify.hpp"
#include "p2p/testing/pipe.hpp"
#include "secure/async_test.hpp"

namespace p2p::dcutr {
namespace {

using testing::run_async;

// Each text must be a valid multiaddr, as the parse result is dereferenced unchecked.
std::vector<Multiaddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<Multiaddr> out;
  for (const char* t : texts) out.push_back(*Multiaddr::parse(t));
  return out;
}

// The responder's side with a delay before its CONNECT, so the leader has
// a round trip to measure.
asio::awaitable<void> slow_responder(Stream& s, std::vector<Multiaddr> ours,
                                     base::Result<std::vector<Multiaddr>>* out) {
  auto first = co_await read_length_prefixed(s, kMaxMessageSize);
  if (!first) co_return;
  // The pause falls between receiving the leader's CONNECT and answering it, so it counts towards
  // the round trip the leader measures.
  co_await testing::sleep_for(std::chrono::milliseconds(50));
  auto m = HolePunch::decode(*first);
  HolePunch connect{HolePunch::Type::Connect, std::move(ours)};
  auto bytes = connect.encode();
  (void)co_await write_length_prefixed(s, bytes);
  auto sync = co_await read_length_prefixed(s, kMaxMessageSize);
  // Written only once a second message has arrived and the first one decoded; otherwise the
  // caller's placeholder error stays. The second message's type is not examined here.
  if (sync && m) *out = m->addrs;
}

TEST(DcutrRound, BothSidesLearnTheOthersAddressesAndTheLeaderTimesIt) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = testing::make_pipe(ex);
    auto leader = addrs({"/ip4/1.2.3.4/tcp/4001"});
    auto follower = addrs({"/ip4/5.6.7.8/tcp/4002", "/ip4/5.6.7.8/udp/4002/quic-v1"});
    // Starts as an error so that a responder that never finishes fails the test.
    base::Result<std::vector<Multiaddr>> heard = std::unexpected(base::Error("not yet"));
    // The responder runs detached but uses the pipe end and result owned by this coroutine's
    // frame, so both must stay alive until it is done.
    asio::co_spawn(ex, slow_responder(*b, follower, &heard), asio::detached);
    auto round = co_await initiate(*a, leader);
    EXPECT_TRUE(round) << round.error().to_string();
    // gtest's ASSERT macros use a plain return, which a coroutine cannot contain, so a failed
    // expectation is followed by an explicit co_return.
    if (!round) co_return;
    EXPECT_EQ(round->remote_addrs, follower);
    EXPECT_GE(round->rtt, std::chrono::milliseconds(50));
    // The leader can return before the responder has taken in the SYNC, so this leaves it time to
    // store what it heard.
    co_await testing::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(heard);
    if (heard) {
      EXPECT_EQ(*heard, leader);
    }
  });
}

TEST(DcutrRound, RespondAnswersAndWaitsForSync) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = testing::make_pipe(ex);
    auto leader = addrs({"/ip4/1.2.3.4/tcp/4001"});
    auto follower = addrs({"/ip4/5.6.7.8/tcp/4002"});
    base::Result<Initiated> led = std::unexpected(base::Error("not yet"));
    // Tells the test when the detached leader has finished. It writes to locals of this frame by
    // reference, so the test must not return before the flag is set.
    bool led_done = false;
    asio::co_spawn(
        ex,
        [&, s = a.get()]() -> asio::awaitable<void> {
          led = co_await initiate(*s, leader);
          led_done = true;
        },
        asio::detached);
    auto heard = co_await respond(*b, follower);
    EXPECT_TRUE(heard) << heard.error().to_string();
    if (heard) {
      EXPECT_EQ(*heard, leader);
    }
    while (!led_done) co_await testing::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(led);
    if (led) {
      EXPECT_EQ(led->remote_addrs, follower);
    }
  });
}

// Initializer lists stay outside coroutine bodies (g++ 12 miscompiles them there).
asio::awaitable<void> run_half(bool leader, base::Bytes script, std::vector<Multiaddr> ours,
                               std::optional<base::Error>* err) {
  // The stream lives in this coroutine's frame, which keeps it valid across every suspension of
  // the half being run.
  testing::ScriptedStream s(script);
  if (leader) {
    auto r = co_await initiate(s, std::move(ours));
    // A round that succeeds leaves err empty, which the caller treats as a failure, since every
    // scripted case must end in an error.
    if (!r) *err = r.error();
  } else {
    auto r = co_await respond(s, std::move(ours));
    if (!r) *err = r.error();
  }
}

// What the other side says, written out, and how each half takes it.
TEST(DcutrRound, FaultsEndTheRound) {
  // A single byte serves as the length prefix because these bodies hold a type and at most one
  // short address, well under the 128 bytes where a varint needs a second byte.
  auto frame = [](const HolePunch& m) {
    auto body = m.encode();
    base::Bytes out{static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  auto connect = frame(HolePunch{HolePunch::Type::Connect, addrs({"/ip4/5.6.7.8/tcp/1"})});
  auto empty_connect = frame(HolePunch{HolePunch::Type::Connect, {}});
  auto sync = frame(HolePunch{HolePunch::Type::Sync, {}});
  auto cat = [](base::Bytes a, const base::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    bool leader;
    base::Bytes script;
    std::error_code kind;  // none for a stream error
  };
  // The rows without a kind are scripts that run out before the expected message. In the garbage
  // row the frame is well formed, 3 and then three bytes, so the refusal comes from decoding the
  // body. The follower without addresses still gets its SYNC, leaving the empty CONNECT as the
  // only fault.
  const Case cases[] = {
      {"leader gets SYNC for CONNECT", true, sync, p2p::Errc::bad_message},
      {"leader gets no addresses", true, empty_connect, p2p::Errc::no_addresses},
      {"leader gets nothing", true, {}, {}},
      {"follower gets SYNC first", false, sync, p2p::Errc::bad_message},
      {"follower gets CONNECT twice", false, cat(connect, connect), p2p::Errc::bad_message},
      {"follower gets no SYNC", false, connect, {}},
      {"follower gets no addresses", false, cat(empty_connect, sync), p2p::Errc::no_addresses},
      {"garbage", false, {0x03, 0xff, 0xff, 0xff}, p2p::Errc::bad_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Error> err;
    // This lambda is an ordinary function that returns the coroutine, so the address list is built
    // outside a coroutine body. The arguments pass by value and belong to the coroutine from then
    // on.
    run_async([&](asio::any_io_executor) { return run_half(c.leader, c.script, addrs({"/ip4/1.2.3.4/tcp/1"}), &err); });
    ASSERT_TRUE(err);
    if (c.kind) {
      EXPECT_EQ(err->kind(), c.kind) << err->to_string();
    }
  }
}

}  // namespace
}  // namespace p2p::dcutr
