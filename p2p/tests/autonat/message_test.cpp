/*
 * Exercises the AutoNAT message codec from both sides: values encoded and decoded back, and bytes
 * built by hand and given to Message::decode alone. A body holds a DialRequest or a DialResponse,
 * and std::get throws if decode chose the other one. Round trips would still pass if encode and
 * decode shared one wrong layout, so the hand-written bytes pin the wire format. Refused table
 * rows are judged by error kind and a piece of the message.
 */
#include "autonat/message.hpp"
#include "p2p/error.hpp"

#include <gtest/gtest.h>

namespace p2p::autonat {
namespace {

// The parse result is dereferenced unchecked, so the text passed in must be a valid multiaddr.
Multiaddr addr(const char* text) { return *Multiaddr::parse(text); }

TEST(AutonatMessage, RoundTrips) {
  auto peer = PeerId::random();
  Message dial{DialRequest{peer, {addr("/ip4/1.2.3.4/tcp/4001"), addr("/ip6/2606:4700::1/udp/4001/quic-v1")}}};
  auto back = Message::decode(dial.encode());
  ASSERT_TRUE(back) << back.error().to_string();
  const auto& d = std::get<DialRequest>(back->body);
  EXPECT_EQ(d.peer, peer);
  EXPECT_EQ(d.addrs, std::get<DialRequest>(dial.body).addrs);

  for (auto status : {AutonatResponseStatus::Ok, AutonatResponseStatus::DialError, AutonatResponseStatus::DialRefused,
                      AutonatResponseStatus::BadRequest, AutonatResponseStatus::InternalError}) {
    Message resp{DialResponse{status, "why", addr("/ip4/1.2.3.4/tcp/4001")}};
    auto r = Message::decode(resp.encode());
    ASSERT_TRUE(r) << r.error().to_string();
    const auto& got = std::get<DialResponse>(r->body);
    EXPECT_EQ(got.status, status);
    EXPECT_EQ(got.status_text, "why");
    EXPECT_EQ(got.addr, addr("/ip4/1.2.3.4/tcp/4001"));
  }
}

// Wire bytes written by hand, as another implementation would send them.
TEST(AutonatMessage, DecodesForeignBytesAndNamesEachFault) {
  auto peer = PeerId::random();
  auto id = peer.to_bytes();
  auto a = addr("/ip4/1.2.3.4/tcp/4001").to_bytes();
  // PeerInfo { id, addrs: [garbage, a] }
  base::Bytes info{0x0a, static_cast<uint8_t>(id.size())};
  info.insert(info.end(), id.begin(), id.end());
  // Tag 0x12 is field 2 with a length: first the two bytes ff ff, which are no address, then the
  // real one. The lengths built here are single bytes, which are valid varints only below 128.
  info.insert(info.end(), {0x12, 0x02, 0xff, 0xff, 0x12, static_cast<uint8_t>(a.size())});
  info.insert(info.end(), a.begin(), a.end());
  base::Bytes dial{0x0a, static_cast<uint8_t>(info.size())};
  dial.insert(dial.end(), info.begin(), info.end());
  // The type left out, as proto3 writers do for DIAL (0).
  base::Bytes msg{0x12, static_cast<uint8_t>(dial.size())};
  msg.insert(msg.end(), dial.begin(), dial.end());
  auto ok = Message::decode(msg);
  ASSERT_TRUE(ok) << ok.error().to_string();
  // The unreadable address is skipped and the good one kept; in a response, the same ff ff refuses
  // the whole message.
  EXPECT_EQ(std::get<DialRequest>(ok->body).addrs, std::vector<Multiaddr>{addr("/ip4/1.2.3.4/tcp/4001")});

  struct Case {
    const char* name;
    base::Bytes bytes;
    const char* says;
  };
  // "unknown status" reads as 08 01 for type 1, 1a 02 for a two-byte field 3, and inside it 08 05
  // for status 5.
  const Case cases[] = {
      {"not protobuf", {0x0a, 0x05, 0x01}, "not a valid protobuf"},
      {"dial without peer", {0x08, 0x00, 0x12, 0x00}, "without peer info"},
      {"dial without id", {0x08, 0x00, 0x12, 0x02, 0x0a, 0x00}, "without a peer id"},
      {"bad peer id", {0x12, 0x05, 0x0a, 0x03, 0x0a, 0x01, 0x07}, "does not parse"},
      {"unknown type", {0x08, 0x07}, "unknown type 7"},
      {"response missing", {0x08, 0x01}, "without a response"},
      {"unknown status", {0x08, 0x01, 0x1a, 0x02, 0x08, 0x05}, "unknown status 5"},
      {"bad address", {0x08, 0x01, 0x1a, 0x04, 0x1a, 0x02, 0xff, 0xff}, "address that does not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Message::decode(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), p2p::Errc::bad_request);
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(Message::decode(base::Bytes(kMaxMessageSize + 1, 0)));
}

TEST(AutonatMessage, KeepsABoundedNumberOfAddresses) {
  DialRequest d{PeerId::random(), {}};
  // Ports 1000 to 1099 make the addresses distinct, so comparing the front shows that the list is
  // cut at its end.
  for (int i = 0; i < 100; ++i) d.addrs.push_back(addr(("/ip4/1.2.3.4/tcp/" + std::to_string(1000 + i)).c_str()));
  auto back = Message::decode(Message{d}.encode());
  ASSERT_TRUE(back);
  const auto& got = std::get<DialRequest>(back->body).addrs;
  ASSERT_EQ(got.size(), kMaxDialAddresses);
  EXPECT_EQ(got.front(), d.addrs.front());
}

}  // namespace
}  // namespace p2p::autonat
