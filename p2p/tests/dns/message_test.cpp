/*
 * Exercises the DNS message codec in both directions. Messages built from records are encoded and
 * decoded again, while packets laid out byte by byte reach what the encoder would not produce,
 * such as chosen compression pointers and lengths that lie. Those packets start with a 12-byte
 * header from a shared helper, so the first name sits at offset 12 and the pointer values count
 * from there. Refused packets must all report the same malformed kind.
 */
#include "dns/message.hpp"
#include "p2p/error.hpp"

#include <gtest/gtest.h>

namespace p2p::dns {
namespace {

// Builds the fixed 12 bytes: an id, the flags, then four counts, with authority and additional
// left at zero. Only the low byte of each count is filled, so counts above 255 cannot be
// expressed.
base::Bytes header(uint16_t qd, uint16_t an, uint16_t flags = kFlagResponse) {
  return {0x12, 0x34, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), 0, static_cast<uint8_t>(qd), 0,
          static_cast<uint8_t>(an), 0, 0, 0, 0};
}

base::Bytes cat(base::Bytes a, const base::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DnsMessage, RoundTripsQueriesAndAnswers) {
  Message m;
  m.id = 7;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions.push_back({"_p2p._udp.local", static_cast<uint16_t>(RecordType::PTR), kClassIn});
  m.answers.push_back(Record::ptr("_p2p._udp.local", 360, "abc._p2p._udp.local"));
  m.answers.push_back(Record::a("host.local", 60, {127, 0, 0, 1}));
  m.answers.push_back(Record::aaaa("host.local", 60, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // The empty second string checks that a zero-length TXT string is kept rather than dropped.
  m.additionals.push_back(Record::txt("abc._p2p._udp.local", 360, {"dnsaddr=/ip4/127.0.0.1/tcp/1", ""}));
  auto wire = m.encode();
  ASSERT_TRUE(wire) << wire.error().to_string();
  auto back = Message::decode(*wire);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->id, 7);
  EXPECT_EQ(back->flags, m.flags);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].name, "_p2p._udp.local");
  // Fatal, because the answers are indexed next.
  ASSERT_EQ(back->answers.size(), 3u);
  EXPECT_EQ(std::get<std::string>(back->answers[0].data), "abc._p2p._udp.local");
  EXPECT_EQ(back->answers[0].ttl, 360u);
  EXPECT_EQ((std::get<std::array<uint8_t, 4>>(back->answers[1].data)), (std::array<uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ((std::get<std::array<uint8_t, 16>>(back->answers[2].data)[15]), 1);
  ASSERT_EQ(back->additionals.size(), 1u);
  EXPECT_EQ(std::get<std::vector<std::string>>(back->additionals[0].data),
            (std::vector<std::string>{"dnsaddr=/ip4/127.0.0.1/tcp/1", ""}));
}

TEST(DnsMessage, FollowsBackwardCompressionPointers) {
  // Question "a.local", then an A answer named by a pointer to offset 12
  // and a PTR whose target is "x" followed by a pointer to "local".
  base::Bytes q = {1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1};
  // c0 0c points to offset 12, the question's "a.local". In the PTR record c0 0e points to 14,
  // past the length byte and the 'a', so "x" is joined to "local".
  base::Bytes a = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 10, 0, 0, 1};
  base::Bytes ptr = {0xc0, 12, 0, 12, 0, 1, 0, 0, 0, 10, 0, 4, 1, 'x', 0xc0, 14};
  auto wire = cat(cat(cat(header(1, 2), q), a), ptr);
  auto m = Message::decode(wire);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->answers[0].name, "a.local");
  EXPECT_EQ(std::get<std::string>(m->answers[1].data), "x.local");
  EXPECT_TRUE(same_name("X.Local.", "x.local"));
}

TEST(DnsMessage, RefusesHostilePackets) {
  base::Bytes self_loop = cat(header(1, 0), {0xc0, 12, 0, 1, 0, 1});
  // The target at offset 20 is a well-formed name, "a", so only the direction of the pointer is
  // wrong.
  base::Bytes forward = cat(header(1, 0), {0xc0, 20, 0, 1, 0, 1, 0, 0, 1, 'a', 0});
  // Two names pointing at each other: the second points forward into the first.
  base::Bytes mutual = cat(header(2, 0), {1, 'a', 0xc0, 18, 0, 1, 0, 1, 1, 'b', 0xc0, 12, 0, 1, 0, 1});
  base::Bytes long_name = header(1, 0);
  // Each label has the permitted maximum of 63 bytes, so only the total is at fault: 5 * 64 + 1 =
  // 321.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
  base::Bytes too_many = header(200, 200);
  // The record length of 5 matches the bytes present, so the refusal has to come from an A record
  // needing exactly four.
  base::Bytes bad_a = cat(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5});
  // The record holds 3 bytes, but its string claims 9 with only two left.
  base::Bytes txt_overrun = cat(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 9, 'a', 'b'});
  base::Bytes rdata_overrun = cat(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0xff, 0xff, 1, 'a'});
  // The top two bits are 10, neither a plain label (00) nor a pointer (11).
  base::Bytes label_type = cat(header(1, 0), {0x80, 0, 0, 1, 0, 1});

  struct Case {
    const char* name;
    base::Bytes wire;
  };
  const Case cases[] = {
      {"empty", {}},
      {"short header", {0, 1, 2}},
      {"pointer to itself", self_loop},
      {"pointer forwards", forward},
      {"pointers in a loop", mutual},
      {"name over 255 bytes", long_name},
      {"too many records", too_many},
      {"A of 5 bytes", bad_a},
      {"TXT string past its record", txt_overrun},
      {"record data past the packet", rdata_overrun},
      {"reserved label type", label_type},
      {"truncated question", cat(header(1, 0), {1, 'a'})},
  };
  for (const auto& c : cases) {
    auto r = Message::decode(c.wire);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), p2p::Errc::malformed) << c.name;
  }
}

TEST(DnsMessage, EncodingRefusesWhatTheWireCannotHold) {
  Message m;
  // A label's length has six bits on the wire, so 63 is the limit and 64 must fail.
  m.questions.push_back({std::string(64, 'x') + ".local", 1, kClassIn});
  EXPECT_FALSE(m.encode());
  Message t;
  // A TXT string's length is a single byte, so 255 is the most it can state.
  t.answers.push_back(Record::txt("a.local", 1, {std::string(256, 'x')}));
  EXPECT_FALSE(t.encode());
}

}  // namespace
}  // namespace p2p::dns
