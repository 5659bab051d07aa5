/*
 * Runs both ends of a connection upgrade, or one end against a scripted remote, over an in-memory
 * pipe and checks the resulting connection or the kind of error. The success and wrong-peer cases
 * go through connect(), which upgrades the two ends concurrently; the others keep the second end
 * of the pipe and decide how much it says. The upgrade takes over the first end, while the second
 * stays in the test's coroutine frame, where spawned coroutines refer to it. The timing cases
 * depend on real delays, so their bounds need slack on both sides.
 */
#include "p2p/upgrade.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include "async_test.hpp"
#include "p2p/error.hpp"
#include "p2p/multistream.hpp"
#include "p2p/noise.hpp"
#include "p2p/testing/pipe.hpp"

namespace p2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::run_async;
using ConnResult = base::Result<std::shared_ptr<MuxedConnection>>;

// A peer's identity. The order of the fields matters: noise and id are initialised from key, so
// key has to be declared before them.
struct Node {
  Keypair key = Keypair::generate();
  NoiseConfig noise = *NoiseConfig::create(key);
  PeerId id = PeerId::from_public_key(key.public_key());
};

// These are only labels handed to the upgrade, since the pipe involves no network. They differ so
// that a swap of local and remote address would show in the remote_addr() checks.
const Multiaddr kDialerAddr = *Multiaddr::parse("/ip4/127.0.0.1/tcp/1111");
const Multiaddr kListenerAddr = *Multiaddr::parse("/ip4/127.0.0.1/tcp/2222");

// Upgrades both ends of a fresh pipe and returns the dialer's result first, then the listener's.
// Only the dialer is given an expected peer; the listener accepts whoever proves an identity.
asio::awaitable<std::pair<ConnResult, ConnResult>> connect(const asio::any_io_executor& ex, const Node& dialer,
                                                           const Node& listener, std::optional<PeerId> expected,
                                                           UpgradeOptions options = {}) {
  auto [a, b] = testing::make_pipe(ex);
  // Both upgrades have to run at the same time, as each waits for the other's messages; awaiting
  // one after the other would stall the first. A failed upgrade comes back as a value, so the
  // other end still runs to its own result.
  auto [out, in] = co_await (
      upgrade_stream(std::move(a), ConnectionDirection::outbound, dialer.noise, expected, kDialerAddr, kListenerAddr, options) &&
      upgrade_stream(std::move(b), ConnectionDirection::inbound, listener.noise, std::nullopt, kListenerAddr, kDialerAddr, options));
  co_return std::pair{std::move(out), std::move(in)};
}

TEST(Upgrade, BothSidesGetAnAuthenticatedMuxedConnection) {
  Node dialer, listener;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [out, in] = co_await connect(ex, dialer, listener, listener.id);
    // A plain gtest ASSERT returns from the function, which a coroutine does not allow, hence the
    // CO_ variants before a result is dereferenced.
    CO_ASSERT_OK(out);
    CO_ASSERT_OK(in);
    auto& c = **out;
    auto& s = **in;
    EXPECT_EQ(c.remote_peer(), listener.id);
    EXPECT_EQ(s.remote_peer(), dialer.id);
    EXPECT_EQ(s.remote_public_key(), dialer.key.public_key());
    EXPECT_EQ(c.direction(), ConnectionDirection::outbound);
    EXPECT_EQ(s.direction(), ConnectionDirection::inbound);
    EXPECT_EQ(c.remote_addr(), kListenerAddr);
    EXPECT_EQ(s.remote_addr(), kDialerAddr);
    EXPECT_NE(c.id(), s.id());

    // A protocol on a stream, opened from either side.
    for (auto [opener, acceptor] : {std::pair{&c, &s}, std::pair{&s, &c}}) {
      auto open = [&]() -> asio::awaitable<bool> {
        auto st = co_await opener->open_stream();
        if (!st) co_return false;
        if (!co_await multistream::select_outbound(**st, "/echo")) co_return false;
        std::array<uint8_t, 4> msg{1, 2, 3, 4}, back{};
        co_await (*st)->write_all(msg);
        // The read is awaited before the comparison is evaluated, so back is compared only once
        // all four bytes are in.
        co_return co_await read_exact(**st, back) && back == msg;
      };
      // Echoes one four-byte message. It runs alongside open(), since negotiation and echo both
      // need the two sides to answer each other.
      auto serve = [&]() -> asio::awaitable<bool> {
        auto st = co_await acceptor->accept_stream();
        if (!st) co_return false;
        std::vector<std::string> supported{"/echo"};
        if (!co_await multistream::select_inbound(**st, supported)) co_return false;
        std::array<uint8_t, 4> buf{};
        if (!co_await read_exact(**st, buf)) co_return false;
        co_return static_cast<bool>(co_await (*st)->write_all(buf));
      };
      auto [ok_open, ok_serve] = co_await (open() && serve());
      EXPECT_TRUE(ok_open);
      EXPECT_TRUE(ok_serve);
    }
    // Closing one side must reach the other: the accept on s ends with an error instead of waiting
    // for another stream, and a close reason is then recorded there.
    co_await c.close();
    EXPECT_FALSE(c.is_open());
    auto after = co_await s.accept_stream();
    EXPECT_FALSE(after.has_value());
    EXPECT_NE(s.close_reason(), nullptr);
  });
}

TEST(Upgrade, DialingTheWrongPeerFails) {
  Node dialer, listener, other;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The dialer expects other's identity but reaches listener, so it reports the mismatch. The
    // listener expected nobody in particular and must still end without a connection.
    auto [out, in] = co_await connect(ex, dialer, listener, other.id);
    CO_ASSERT_TRUE(!out.has_value());
    EXPECT_EQ(out.error().root_kind(), p2p::Errc::peer_mismatch);
    EXPECT_FALSE(in.has_value());
  });
}

TEST(Upgrade, AStallingPeerIsCutOffAtTheDeadline) {
  Node node;
  // The remote end of the pipe never says anything: at each step of the way.
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(Stream&)> remote;
  };
  const Case cases[] = {
      {"silent", [](Stream&) -> asio::awaitable<void> { co_return; }},
      {"stops after multistream", [](Stream& s) -> asio::awaitable<void> {
         std::vector<std::string> noise{"/noise"};
         (void)co_await multistream::select_inbound(s, noise);
       }},
  };
  for (const auto& c : cases) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      // Holding b here keeps the remote end in existence until the upgrade returns, so the dialer
      // faces silence and has to be ended by its deadline.
      auto [a, b] = testing::make_pipe(ex);
      asio::co_spawn(ex, c.remote(*b), asio::detached);
      auto out = co_await upgrade_stream(std::move(a), ConnectionDirection::outbound, node.noise, std::nullopt,
                                         kDialerAddr, kListenerAddr, UpgradeOptions{std::chrono::milliseconds(100)});
      CO_ASSERT_TRUE(!out.has_value());
      EXPECT_EQ(out.error().root_kind(), p2p::Errc::timeout) << c.name << ": " << out.error().to_string();
    });
  }
}

// The first step has a bound of its own: a remote that says nothing is let go
// then, one that agreed on Noise has the rest of the whole upgrade's time.
TEST(Upgrade, TheFirstStepHasADeadlineOfItsOwn) {
  using std::chrono::milliseconds;
  Node node;
  struct Case {
    const char* name;
    bool proposes;
    milliseconds at_least, below;
    const char* says;
  };
  // The bounds tell the two deadlines apart. A silent remote must be dropped after 100 ms and
  // before 350, well short of the 600 ms total; one that agreed on Noise must last beyond 550,
  // which the 100 ms limit would prevent.
  const Case cases[] = {
      {"silent", false, milliseconds(100), milliseconds(350), "no security protocol agreed within 100 ms"},
      {"agrees on Noise, then stalls", true, milliseconds(550), milliseconds(2000), "timed out after 600 ms"},
  };
  for (const auto& c : cases) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [a, b] = testing::make_pipe(ex);
      // Outlives the remote's negotiation, which is over before the upgrade is.
      std::vector<std::string> noise{"/noise"};
      if (c.proposes) {
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { (void)co_await multistream::select_outbound(*b, noise); },
                       asio::detached);
      }
      UpgradeOptions options{.timeout = milliseconds(600), .first_step_timeout = milliseconds(100)};
      auto started = std::chrono::steady_clock::now();
      auto in = co_await upgrade_stream(std::move(a), ConnectionDirection::inbound, node.noise, std::nullopt,
                                        kListenerAddr, kDialerAddr, options);
      auto took = std::chrono::steady_clock::now() - started;
      CO_ASSERT_TRUE(!in.has_value());
      EXPECT_EQ(in.error().root_kind(), p2p::Errc::timeout) << c.name << ": " << in.error().to_string();
      // Both cases give the same error kind, so the text shows which deadline fired.
      EXPECT_NE(in.error().to_string().find(c.says), std::string::npos) << c.name << ": " << in.error().to_string();
      EXPECT_GE(took, c.at_least) << c.name;
      EXPECT_LT(took, c.below) << c.name;
    });
  }
}

// The owner of an upgrade's progress sees each step, and may cut it off.
TEST(Upgrade, TheOwnerSeesTheStepsAndMayCutTheUpgradeOff) {
  Node node;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = testing::make_pipe(ex);
    auto progress = std::make_shared<UpgradeProgress>();
    EXPECT_EQ(progress->step(), UpgradeStep::opened);
    std::vector<std::string> noise{"/noise"};
    bool agreed = false;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { agreed = static_cast<bool>(co_await multistream::select_outbound(*b, noise)); },
        asio::detached);
    asio::steady_timer t(ex);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          // The delay lets the negotiation finish first, so the cut lands in the securing step,
          // with agreed already set.
          t.expires_after(std::chrono::milliseconds(100));
          co_await t.async_wait(asio::use_awaitable);
          EXPECT_TRUE(agreed);
          EXPECT_TRUE(progress->running());
          EXPECT_EQ(progress->step(), UpgradeStep::securing);
          progress->cut_off();
        },
        asio::detached);
    // The timeouts keep their defaults, so the cut is what ends this upgrade: the error is limit,
    // not timeout.
    UpgradeOptions options;
    options.progress = progress;
    auto in = co_await upgrade_stream(std::move(a), ConnectionDirection::inbound, node.noise, std::nullopt,
                                      kListenerAddr, kDialerAddr, options);
    CO_ASSERT_TRUE(!in.has_value());
    EXPECT_EQ(in.error().root_kind(), p2p::Errc::limit) << in.error().to_string();
    EXPECT_FALSE(progress->running());
    // Once over, a cut changes nothing.
    progress->cut_off();
  });
}

TEST(Upgrade, ARemoteSpeakingSomethingElseIsRefused) {
  Node node;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = testing::make_pipe(ex);
    // Nobody reads yet, so this write completes only because the 18 bytes fit in the pipe's
    // default capacity.
    co_await b->write_all(base::as_bytes("GET / HTTP/1.1\r\n\r\n"));
    co_await b->close_write();
    auto in = co_await upgrade_stream(std::move(a), ConnectionDirection::inbound, node.noise, std::nullopt, kListenerAddr,
                                      kDialerAddr);
    EXPECT_FALSE(in.has_value());
  });
}

}  // namespace
}  // namespace p2p
