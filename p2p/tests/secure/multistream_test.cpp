/*
 * Checks protocol negotiation first as plain encoding and decoding of single messages, then as a
 * dialogue over an in-memory pipe. The pipe tests run as coroutines under run_async(), which fails
 * a body that hangs. Where both ends have to take turns they are joined with &&, which waits for
 * both; an error returned as a result does not stop the other side, so a dialer that is done
 * resets its end. The other tests write a dialer's bytes up front and then run the listener alone.
 */
#include "p2p/multistream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "async_test.hpp"
#include "base/hex.hpp"
#include "p2p/error.hpp"
#include "p2p/testing/pipe.hpp"
#include "p2p/varint.hpp"

namespace p2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::run_async;

// The length counts the newline: 03, then 6e 61 for the text, then 0a.
TEST(MultistreamMessage, EncodesLengthTextNewline) {
  EXPECT_EQ(base::to_hex(multistream::encode_message("na")), "036e610a");
}

TEST(MultistreamMessage, DecodeCases) {
  struct Case {
    const char* name;
    base::Bytes in;
    bool ok;
    std::string text;       // what decodes, when it does
    std::error_code kind;   // the error's kind, where the case names one
  };
  base::Bytes long_msg;
  // A length one above the limit, followed by that many bytes, so that the message is not refused
  // for being cut short.
  varint::encode(multistream::kMaxMessageSize + 1, long_msg);
  long_msg.resize(long_msg.size() + multistream::kMaxMessageSize + 1, 'a');
  // In "truncated" the length promises seven bytes and three follow. "no newline" has its full two
  // bytes but ends in a letter. In "bad varint" 0x80 announces a further byte that is not there.
  const Case cases[] = {
      {"plain", multistream::encode_message("/noise"), true, "/noise", {}},
      {"truncated", {0x07, '/', 'n', 'o'}, false, "", p2p::Errc::truncated},
      {"no newline", {0x02, 'n', 'a'}, false, "", {}},
      {"newline inside", {0x04, 'n', '\n', 'a', '\n'}, false, "", {}},
      {"empty", {0x00}, false, "", {}},
      {"too long", long_msg, false, "", {}},
      {"bad varint", {0x80}, false, "", {}},
  };
  for (const auto& c : cases) {
    auto m = multistream::decode_message(c.in);
    EXPECT_EQ(m.has_value(), c.ok) << c.name;
    if (m && c.ok) {
      EXPECT_EQ(m->text, c.text) << c.name;
    }
    // A default error_code converts to false, so cases that name no kind only require some error.
    if (!m && c.kind) {
      EXPECT_EQ(m.error().kind(), c.kind) << c.name;
    }
  }
}

struct Negotiation {
  std::vector<std::string> proposals;
  std::vector<std::string> supported;
  std::string expect;  // empty: dialer fails
};

// In the second case /x and /y are turned down before /a is agreed on, although the listener lists
// /a last. In the third nothing matches and both ends must report failure.
TEST(Multistream, DialerAndListenerAgree) {
  const Negotiation cases[] = {
      {{"/a"}, {"/a"}, "/a"},
      {{"/x", "/y", "/a"}, {"/b", "/a"}, "/a"},
      {{"/x"}, {"/a"}, ""},
  };
  for (const auto& c : cases) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [a, b] = testing::make_pipe(ex);
      auto dial = [&]() -> asio::awaitable<base::Result<std::string>> {
        auto r = co_await multistream::select_outbound(*a, c.proposals);
        if (!r) a->reset();  // a dialer that finds nothing hangs up
        co_return r;
      };
      // Without the reset in dial, the listener would go on waiting for another proposal and this
      // would not return until run_async() gave up.
      auto res = co_await (dial() && multistream::select_inbound(*b, c.supported));
      auto& [out, in] = res;
      if (c.expect.empty()) {
        CO_ASSERT_TRUE(!out.has_value());
        EXPECT_EQ(out.error().kind(), p2p::Errc::unsupported);
        EXPECT_FALSE(in.has_value());
      } else {
        CO_ASSERT_OK(out);
        CO_ASSERT_OK(in);
        EXPECT_EQ(*out, c.expect);
        EXPECT_EQ(*in, c.expect);
      }
    });
  }
}

// The listener must read no further than the end of the proposal. Anything it took beyond that
// would be lost to the protocol that uses the stream next.
TEST(Multistream, LeavesProtocolBytesSentBehindTheProposalUnread) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = testing::make_pipe(ex);
    // A dialer sure of its protocol sends the first bytes of it at once.
    auto burst = multistream::encode_message(multistream::kProtocolId);
    auto prop = multistream::encode_message("/echo");
    burst.insert(burst.end(), prop.begin(), prop.end());
    burst.insert(burst.end(), {'h', 'i'});
    // Header, proposal and payload go out in one write, before any answer has been read.
    co_await a->write_all(burst);
    std::vector<std::string> supported{"/echo"};
    auto in = co_await multistream::select_inbound(*b, supported);
    CO_ASSERT_OK(in);
    std::array<uint8_t, 2> rest{};
    EXPECT_TRUE(co_await read_exact(*b, rest));
    EXPECT_EQ(rest[0], 'h');
    EXPECT_EQ(rest[1], 'i');
  });
}

TEST(Multistream, ListenerRefusesBadPeers) {
  struct Case {
    const char* name;
    base::Bytes sent;
  };
  base::Bytes huge;
  varint::encode(1u << 20, huge);  // claims a megabyte
  auto wrong_header = multistream::encode_message("/multistream/2.0.0");
  // 0x13 promises 19 bytes, of which a single one follows.
  const Case cases[] = {{"oversized message", huge}, {"wrong header", wrong_header}, {"closed early", {0x13, '/'}}};
  for (const auto& c : cases) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [a, b] = testing::make_pipe(ex);
      co_await a->write_all(c.sent);
      // Ends the stream after the bytes sent, so that a listener wanting more sees the end instead
      // of waiting.
      co_await a->close_write();
      std::vector<std::string> supported{"/a"};
      auto in = co_await multistream::select_inbound(*b, supported);
      EXPECT_FALSE(in.has_value()) << c.name;
    });
  }
}

TEST(Multistream, ListenerAnswersLsWithItsProtocols) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = testing::make_pipe(ex);
    std::vector<std::string> supported{"/a", "/bb"};
    auto dial = [&]() -> asio::awaitable<base::Bytes> {
      auto out = multistream::encode_message(multistream::kProtocolId);
      auto ls = multistream::encode_message("ls");
      out.insert(out.end(), ls.begin(), ls.end());
      co_await a->write_all(out);
      auto header = co_await multistream::read_message(*a);
      EXPECT_TRUE(header && *header == multistream::kProtocolId);
      // One byte of outer length, four for "/a" and five for "/bb" with their own lengths and
      // newlines, and a closing newline. The outer length is thus 4 + 5 + 1 = 10, the 0a that the
      // expected hex begins with.
      base::Bytes answer(1 + 4 + 5 + 1);
      EXPECT_TRUE(co_await read_exact(*a, answer));
      // After ls the listener waits for a proposal; the reset ends that wait. Its result is of no
      // interest here.
      a->reset();
      co_return answer;
    };
    auto res = co_await (dial() && multistream::select_inbound(*b, supported));
    EXPECT_EQ(base::to_hex(std::get<0>(res)), "0a" "032f610a" "042f62620a" "0a");
  });
}

TEST(Multistream, ListenerGivesUpOnEndlessProposals) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The whole burst is written before the listener starts to read, so the pipe needs room for
    // all of it.
    auto [a, b] = testing::make_pipe(ex, 1 << 20);
    auto out = multistream::encode_message(multistream::kProtocolId);
    // The <= sends one proposal more than the listener puts up with.
    for (size_t i = 0; i <= multistream::kMaxProposals; ++i) {
      auto m = multistream::encode_message("/nope");
      out.insert(out.end(), m.begin(), m.end());
    }
    co_await a->write_all(out);
    std::vector<std::string> supported{"/a"};
    auto in = co_await multistream::select_inbound(*b, supported);
    // The dialer's end is still open, so the failure comes from the count of proposals and not
    // from the stream ending.
    EXPECT_FALSE(in.has_value());
  });
}

}  // namespace
}  // namespace p2p
