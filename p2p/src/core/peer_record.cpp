/*
 * Seals peer records into signed envelopes and opens them again. Sealing encodes the record, signs
 * it together with a domain string and a payload type, and encodes the envelope around it. Opening
 * goes backwards: parse the envelope, verify the signature, compare the payload type, decode the
 * record, then match its peer id to the signing key. The two decode functions check form only;
 * proof of who signed comes from the open functions.
 */
#include "p2p/error.hpp"
#include "p2p/peer_record.hpp"

#include <optional>

#include "core/protobuf_wire.hpp"
#include "p2p/varint.hpp"

namespace p2p {

namespace {

base::Error malformed(std::string what) { return base::Error(std::move(what)).with_kind(Errc::malformed); }

// Decoded fields are views into the caller's input, so an envelope that is to outlive that input
// needs its own bytes.
base::Bytes copy(base::ByteView v) { return base::Bytes(v.begin(), v.end()); }

}  // namespace

// Each part is preceded by its length, so moving a boundary changes the signed bytes: "ab","c"
// gives 02 61 62 01 63, but "a","bc" gives 01 61 02 62 63. Seal and open both build their input
// here; a change of order or prefix would invalidate existing signatures.
base::Bytes SignedEnvelope::signing_bytes(std::string_view domain, base::ByteView payload_type,
                                          base::ByteView payload) {
  base::Bytes out;
  out.reserve(domain.size() + payload_type.size() + payload.size() + 3 * varint::kMaxSize);
  for (base::ByteView part : {base::as_bytes(domain), payload_type, payload}) {
    varint::encode(part.size(), out);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The domain is signed but not stored in the envelope, so whoever opens it has to supply the same
// string.
SignedEnvelope SignedEnvelope::seal(const Keypair& keypair, std::string_view domain, base::ByteView payload_type,
                                    base::ByteView payload) {
  auto sig = keypair.sign(signing_bytes(domain, payload_type, payload));
  return SignedEnvelope{keypair.public_key(), copy(payload_type), copy(payload), base::Bytes(sig.begin(), sig.end())};
}

base::Bytes SignedEnvelope::encode() const {
  base::Bytes out;
  protobuf::put_bytes(1, public_key.to_protobuf(), out);
  protobuf::put_bytes(2, payload_type, out);
  protobuf::put_bytes(3, payload, out);
  protobuf::put_bytes(5, signature, out);
  return out;
}

base::Result<SignedEnvelope> SignedEnvelope::decode(base::ByteView bytes) {
  // Checked before parsing, so an oversized input costs neither a scan nor the copies made at the
  // end.
  if (bytes.size() > kMaxEnvelopeSize) {
    return std::unexpected(malformed("signed envelope of " + std::to_string(bytes.size()) + " bytes exceeds " +
                                     std::to_string(kMaxEnvelopeSize)));
  }
  protobuf::Reader r(bytes);
  // Optional, so that a missing key is told from an empty one. The other three fields, when
  // absent, simply decode as empty.
  std::optional<base::ByteView> key;
  base::ByteView type, payload, sig;
  for (;;) {
    auto f = r.next();
    if (!f) return std::unexpected(base::Error("bad signed envelope", std::move(f.error())).with_kind(Errc::malformed));
    if (!*f) break;
    const auto& field = **f;
    // Comes before the wire type test, so that an unknown field may have any type the reader
    // accepts.
    if (field.number < 1 || field.number > 5 || field.number == 4) continue;  // unknown: skipped
    if (field.wire_type != protobuf::WireType::length_delimited) {
      return std::unexpected(malformed("signed envelope field of the wrong wire type"));
    }
    // A repeated field overwrites the earlier one, so the last occurrence counts.
    switch (field.number) {
      case 1: key = field.bytes; break;
      case 2: type = field.bytes; break;
      case 3: payload = field.bytes; break;
      case 5: sig = field.bytes; break;
    }
  }
  if (!key) return std::unexpected(malformed("signed envelope without a public key"));
  auto pk = PublicKey::from_protobuf(*key);
  if (!pk) {
    return std::unexpected(base::Error("signed envelope public key", std::move(pk.error())).with_kind(Errc::malformed));
  }
  return SignedEnvelope{std::move(*pk), copy(type), copy(payload), copy(sig)};
}

base::Result<SignedEnvelope> SignedEnvelope::open(base::ByteView bytes, std::string_view domain) {
  auto env = decode(bytes);
  if (!env) return env;
  // The signed bytes are rebuilt with the caller's domain, so an envelope sealed for a different
  // domain fails here even if it is otherwise intact.
  auto ok = env->public_key.verify(signing_bytes(domain, env->payload_type, env->payload), env->signature);
  if (!ok) {
    return std::unexpected(
        base::Error("signed envelope signature does not verify", std::move(ok.error())).with_kind(Errc::invalid_signature));
  }
  return env;
}

// High byte first: 81 06 as a varint is 1 + 6 * 128 = 769, or 0x0301, so the bytes here are 03 01.
base::Bytes PeerRecord::payload_type() {
  // The codec's two bytes as they stand, not its varint (81 06): that is what
  // js-libp2p and go-libp2p put into and expect in peer record envelopes.
  return base::Bytes{static_cast<uint8_t>(kPeerRecordCodec >> 8), static_cast<uint8_t>(kPeerRecordCodec & 0xff)};
}

base::Bytes PeerRecord::encode() const {
  base::Bytes out;
  protobuf::put_bytes(1, peer_id.to_bytes(), out);
  protobuf::put_uint64(2, seq, out);
  // Every address gets a message of its own (field 1) inside a repeated field 3, and their order
  // is kept.
  for (const auto& a : addresses) {
    base::Bytes info;
    protobuf::put_bytes(1, a.to_bytes(), info);
    protobuf::put_bytes(3, info, out);
  }
  return out;
}

base::Result<PeerRecord> PeerRecord::decode(base::ByteView bytes) {
  protobuf::Reader r(bytes);
  std::optional<PeerId> id;
  // A record without field 2 decodes with sequence number 0; only the peer id is required.
  uint64_t seq = 0;
  std::vector<Multiaddr> addrs;
  // Whatever went wrong inside, the outer error is malformed, with the cause kept beneath it.
  auto bad = [](base::Error e) {
    return std::unexpected(base::Error("bad peer record", std::move(e)).with_kind(Errc::malformed));
  };
  for (;;) {
    auto f = r.next();
    if (!f) return bad(std::move(f.error()));
    if (!*f) break;
    const auto& field = **f;
    if (field.number == 1 && field.wire_type == protobuf::WireType::length_delimited) {
      auto p = PeerId::from_bytes(field.bytes);
      if (!p) return bad(std::move(p.error()));
      id = std::move(*p);
    } else if (field.number == 2 && field.wire_type == protobuf::WireType::varint) {
      seq = field.value;
    } else if (field.number == 3 && field.wire_type == protobuf::WireType::length_delimited) {
      protobuf::Reader info(field.bytes);
      for (;;) {
        auto g = info.next();
        // Broken framing inside an address entry voids the whole record, unlike an address that is
        // framed well but can't be parsed.
        if (!g) return bad(std::move(g.error()));
        if (!*g) break;
        if ((*g)->number != 1 || (*g)->wire_type != protobuf::WireType::length_delimited) continue;
        // An address of a protocol we do not know is of no use to us, but
        // does not void the peer's other addresses.
        if (auto a = Multiaddr::from_bytes((*g)->bytes)) addrs.push_back(std::move(*a));
      }
    } else if (field.number <= 3) {
      // The reader refuses field number 0, so this is field 1, 2 or 3 with an unexpected type.
      // Higher numbers fall through and are skipped.
      return bad(malformed("peer record field " + std::to_string(field.number) + " of the wrong wire type"));
    }
  }
  if (!id) return bad(malformed("no peer id"));
  return PeerRecord{std::move(*id), seq, std::move(addrs)};
}

// The keypair must be the one peer_id was derived from, or open will refuse the result with
// peer_id_mismatch.
base::Bytes PeerRecord::seal(const Keypair& keypair) const {
  return SignedEnvelope::seal(keypair, kPeerRecordDomain, payload_type(), encode()).encode();
}

base::Result<PeerRecord> PeerRecord::open(base::ByteView envelope) {
  auto env = SignedEnvelope::open(envelope, kPeerRecordDomain);
  if (!env) return std::unexpected(env.error());
  // Tested before decoding, so that a validly signed payload of another kind is not read as a peer
  // record.
  if (env->payload_type != payload_type()) {
    return std::unexpected(base::Error("signed envelope does not hold a peer record").with_kind(Errc::wrong_payload_type));
  }
  auto rec = decode(env->payload);
  if (!rec) return rec;
  // The signature shows only that the holder of the enclosed key signed. This comparison ties that
  // key to the peer the record speaks for; without it any key could sign a record about any peer.
  if (rec->peer_id != PeerId::from_public_key(env->public_key)) {
    return std::unexpected(base::Error("peer record of " + rec->peer_id.to_string() + " signed by another key")
                               .with_kind(Errc::peer_id_mismatch));
  }
  return rec;
}

}  // namespace p2p
