/*
 * Checks the relay wire format by encoding messages, decoding them again and comparing fields, and
 * by feeding hand-built bytes to the decoders. Hop and stop messages number their types
 * differently, so each has its own byte cases. The voucher tests seal with one key and then vary
 * the key, payload type, domain or payload to see which error comes back. The last test splits
 * circuit addresses into relay, relay address and optional destination.
 */
#include "p2p/relay/message.hpp"

#include <gtest/gtest.h>

#include "p2p/error.hpp"
#include "p2p/peer_record.hpp"
#include "p2p/relay/client.hpp"
#include "p2p/varint.hpp"

namespace p2p::relay {
namespace {

// A new keypair per call gives distinct ids, so a test that mixes up relay and destination fails.
PeerId some_peer() { return PeerId::from_public_key(Keypair::generate().public_key()); }

TEST(RelayMessage, HopMessagesRoundTrip) {
  auto peer = some_peer();
  HopMessage ok = HopMessage::status_only(Status::Ok);
  ok.reservation = Reservation{1'700'000'000, {*Multiaddr::parse("/ip4/10.0.0.1/tcp/4001/p2p/" + peer.to_string())},
                               base::Bytes{1, 2, 3}};
  ok.limit = Limit{120, 131072};
  // The three messages cover different optional parts: connect carries a peer, while ok carries a
  // status, a reservation and a limit.
  for (const HopMessage& m : {HopMessage::reserve(), HopMessage::connect(peer), ok}) {
    auto back = HopMessage::decode(m.encode());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->type, m.type);
    EXPECT_EQ(back->status, m.status);
    EXPECT_EQ(back->limit, m.limit);
    EXPECT_EQ(back->peer.has_value(), m.peer.has_value());
    if (m.peer) {
      EXPECT_EQ(back->peer->id, m.peer->id);
    }
    // This has to be an ASSERT, because the block below dereferences both reservations.
    ASSERT_EQ(back->reservation.has_value(), m.reservation.has_value());
    if (m.reservation) {
      EXPECT_EQ(back->reservation->expire, m.reservation->expire);
      EXPECT_EQ(back->reservation->addrs, m.reservation->addrs);
      EXPECT_EQ(back->reservation->voucher, m.reservation->voucher);
    }
  }
}

TEST(RelayMessage, StopMessagesRoundTrip) {
  auto peer = some_peer();
  auto connect = StopMessage::decode(StopMessage::connect(peer, Limit{120, 4096}).encode());
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->type, StopType::Connect);
  EXPECT_EQ(connect->peer->id, peer);
  // The extra parentheses stop the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(connect->limit, (Limit{120, 4096}));
  auto status = StopMessage::decode(StopMessage::status_only(Status::ConnectionFailed).encode());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->type, StopType::Status);
  EXPECT_EQ(status->status, Status::ConnectionFailed);
}

TEST(RelayMessage, AbsentTypeIsTheZeroValue) {
  // A proto3 writer leaves out RESERVE (hop) and CONNECT (stop) entirely.
  auto hop = HopMessage::decode(base::Bytes{});
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->type, HopType::Reserve);
  auto peer = some_peer();
  auto stop = StopMessage::connect(peer, std::nullopt).encode();
  ASSERT_EQ(stop[0], 0x08);  // field 1, varint: drop it
  // Two bytes go: the tag and its one-byte value. What remains starts at the next field, so the
  // type can only come from the default.
  stop.erase(stop.begin(), stop.begin() + 2);
  auto back = StopMessage::decode(stop);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->type, StopType::Connect);
}

TEST(RelayMessage, MalformedMessagesAreRefused) {
  // The tag is written as a single byte, so field must stay below 16. For example, with_status(5,
  // 150) gives 08 02 28 96 01: 5 << 3 is 0x28, and 150 takes two varint bytes.
  auto with_status = [](uint32_t field, uint32_t value) {
    // type = STATUS (2 for hop), then the status field with `value`.
    base::Bytes b{0x08, 0x02, static_cast<uint8_t>(field << 3)};
    varint::encode(value, b);
    return b;
  };
  struct Case {
    const char* name;
    base::Bytes bytes;
  };
  // In the bad id case, 08 01 is CONNECT, 12 04 opens a four-byte peer in field 2, and 0a 02 opens
  // a two-byte id, 00 01, inside it. The framing is sound, so the refusal has to come from the id.
  const Case hop_cases[] = {
      {"not protobuf", {0xff, 0xff, 0xff}},
      {"unknown type", {0x08, 0x07}},
      {"CONNECT without a peer", {0x08, 0x01}},
      {"STATUS without a status", {0x08, 0x02}},
      {"unknown status", with_status(5, 150)},
      {"peer with a bad id", {0x08, 0x01, 0x12, 0x04, 0x0a, 0x02, 0x00, 0x01}},
      {"too large", base::Bytes(kMaxMessageSize + 1, 0)},
  };
  for (const auto& c : hop_cases) {
    auto r = HopMessage::decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), p2p::Errc::malformed) << c.name;
  }
  // Here CONNECT is 0 and STATUS is 1. Empty input therefore means a CONNECT lacking its peer,
  // whereas for a hop message it is a valid RESERVE.
  const Case stop_cases[] = {
      {"unknown type", {0x08, 0x05}},
      {"CONNECT without a peer", {}},
      {"STATUS without a status", {0x08, 0x01}},
  };
  for (const auto& c : stop_cases) {
    auto r = StopMessage::decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), p2p::Errc::malformed) << c.name;
  }
}

TEST(RelayMessage, ReservationAddressesAreBounded) {
  HopMessage m = HopMessage::status_only(Status::Ok);
  Reservation r;
  r.expire = 1;
  // Surplus addresses are dropped rather than failing the decode. The count of 40 must not fall
  // below kMaxAddresses, or the size check fails.
  for (int i = 0; i < 40; ++i) r.addrs.push_back(*Multiaddr::parse("/ip4/10.0.0.1/tcp/" + std::to_string(1000 + i)));
  m.reservation = r;
  auto back = HopMessage::decode(m.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reservation->addrs.size(), kMaxAddresses);
}

TEST(RelayVoucher, SealedByTheRelayOpens) {
  auto relay_key = Keypair::generate();
  Voucher v{PeerId::from_public_key(relay_key.public_key()), some_peer(), 1'700'003'600};
  auto env = v.seal(relay_key);
  auto back = Voucher::open(env);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->relay, v.relay);
  EXPECT_EQ(back->peer, v.peer);
  EXPECT_EQ(back->expiration, v.expiration);
  // The payload is canonical: relay, peer, expiration, in field order.
  auto payload = v.encode();
  EXPECT_EQ(payload[0], 0x0a);
  // Skips the tag, the length byte and the relay id to reach the second field's tag; a 38-byte id
  // puts it at index 40. This relies on the id being under 128 bytes, so that its length fits one
  // byte.
  EXPECT_EQ(payload[2 + payload[1]], 0x12);
  auto raw = SignedEnvelope::decode(env);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->payload_type, (base::Bytes{0x03, 0x02}));
}

TEST(RelayVoucher, ForgedOrMislabelledVouchersAreRefused) {
  auto relay_key = Keypair::generate();
  auto other_key = Keypair::generate();
  Voucher v{PeerId::from_public_key(relay_key.public_key()), some_peer(), 1'700'003'600};

  auto tampered = SignedEnvelope::decode(v.seal(relay_key));
  ASSERT_TRUE(tampered);
  // Only the payload changes; the signature still covers the old bytes.
  tampered->payload.back() ^= 1;
  EXPECT_EQ(Voucher::open(tampered->encode()).error().kind(), p2p::Errc::invalid_signature);

  // Signed by another key than the relay it names.
  EXPECT_EQ(Voucher::open(v.seal(other_key)).error().kind(), p2p::Errc::peer_id_mismatch);

  // A peer record envelope is not a voucher, even from the right key.
  auto wrong = SignedEnvelope::seal(relay_key, kVoucherDomain, PeerRecord::payload_type(), v.encode()).encode();
  // Key and domain are right here, so the signature holds and only the payload type can cause the
  // refusal.
  EXPECT_EQ(Voucher::open(wrong).error().kind(), p2p::Errc::wrong_payload_type);

  // Signed in the peer record domain.
  auto domain = SignedEnvelope::seal(relay_key, kPeerRecordDomain, Voucher::payload_type(), v.encode()).encode();
  // The domain is part of what gets signed, so the mismatch shows up as a bad signature although
  // key and payload type are correct.
  EXPECT_EQ(Voucher::open(domain).error().kind(), p2p::Errc::invalid_signature);
}

TEST(RelayCircuitAddress, Parses) {
  auto relay = some_peer();
  auto dst = some_peer();
  auto r = relay.to_string();
  auto d = dst.to_string();
  struct Case {
    std::string text;
    bool ok;
    std::string relay_addr;
    bool has_dst;
  };
  // The part before p2p-circuit must end in the relay's id, but needs no transport address. After
  // it may come nothing or a single destination id.
  const Case cases[] = {
      {"/ip4/10.0.0.1/tcp/4001/p2p/" + r + "/p2p-circuit", true, "/ip4/10.0.0.1/tcp/4001/p2p/" + r, false},
      {"/ip4/10.0.0.1/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + d, true, "/ip4/10.0.0.1/tcp/4001/p2p/" + r, true},
      {"/p2p/" + r + "/p2p-circuit/p2p/" + d, true, "/p2p/" + r, true},
      {"/ip4/10.0.0.1/tcp/4001/p2p-circuit", false, "", false},
      {"/ip4/10.0.0.1/tcp/4001/p2p/" + r, false, "", false},
      {"/ip4/10.0.0.1/tcp/4001/p2p/" + r + "/p2p-circuit/ip4/10.0.0.2", false, "", false},
      {"/ip4/10.0.0.1/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + d + "/p2p-circuit", false, "", false},
  };
  for (const auto& c : cases) {
    // Even the refused texts must be valid multiaddrs, since the inner result is dereferenced
    // unchecked.
    auto a = CircuitAddress::parse(*Multiaddr::parse(c.text));
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(a.error().kind(), p2p::Errc::unsupported) << c.text;
      continue;
    }
    EXPECT_EQ(a->relay, relay);
    EXPECT_EQ(a->relay_addr.to_string(), c.relay_addr);
    EXPECT_EQ(a->dst.has_value(), c.has_dst);
    if (c.has_dst) {
      EXPECT_EQ(*a->dst, dst);
    }
  }
}

}  // namespace
}  // namespace p2p::relay
