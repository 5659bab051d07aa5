// Signed envelopes (libp2p RFC 0002) and the peer record they carry
// (RFC 0003): a peer's own, signed statement of the addresses it listens on,
// which other peers can pass on (gossipsub peer exchange, identify) without
// being able to forge or alter it.
//
//   base::Bytes env = p2p::PeerRecord{id, seq, addrs}.seal(keypair);
//   auto rec = p2p::PeerRecord::open(env);   // checks signature and peer id
//   if (rec) for (const auto& a : rec->addresses) ...
//
// Decoders never read past their input and never abort; errors carry a kind:
// "malformed" (not the protobuf expected), "invalid_signature",
// "wrong_payload_type" (an envelope of something other than a peer record),
// "peer_id_mismatch" (the record names another peer than the signing key).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/error.hpp"
#include "p2p/keys.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"

namespace p2p {

// Envelopes of peer records are signed in this domain and typed with the
// multicodec "libp2p-peer-record".
inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
inline constexpr uint64_t kPeerRecordCodec = 0x0301;
// Larger envelopes are refused before they are parsed.
inline constexpr size_t kMaxEnvelopeSize = 8192;

// message Envelope { PublicKey public_key = 1; bytes payload_type = 2;
//                    bytes payload = 3; bytes signature = 5; }
struct SignedEnvelope {
  PublicKey public_key;
  base::Bytes payload_type;
  base::Bytes payload;
  base::Bytes signature;

  // What the signature covers: the domain, the payload type and the payload,
  // each behind its unsigned-varint length.
  static base::Bytes signing_bytes(std::string_view domain, base::ByteView payload_type, base::ByteView payload);
  static SignedEnvelope seal(const Keypair& keypair, std::string_view domain, base::ByteView payload_type,
                             base::ByteView payload);
  // Decodes and checks the signature for `domain`.
  static base::Result<SignedEnvelope> open(base::ByteView bytes, std::string_view domain);
  // Decodes only; the signature is not checked.
  static base::Result<SignedEnvelope> decode(base::ByteView bytes);
  base::Bytes encode() const;
};

// message PeerRecord { bytes peer_id = 1; uint64 seq = 2;
//                      repeated AddressInfo addresses = 3; }
// message AddressInfo { bytes multiaddr = 1; }
struct PeerRecord {
  PeerId peer_id;
  uint64_t seq = 0;  // higher is newer
  std::vector<Multiaddr> addresses;

  // The payload type of a peer record envelope: the codec's two bytes, 03 01.
  static base::Bytes payload_type();
  base::Bytes encode() const;
  static base::Result<PeerRecord> decode(base::ByteView bytes);
  // The record in an envelope signed with `keypair`, which should be the key
  // of `peer_id` (open() refuses anything else).
  base::Bytes seal(const Keypair& keypair) const;
  // Opens a signed envelope holding a peer record: the signature verifies in
  // the peer record domain, the payload type is the peer record's, and the
  // record's peer id is the signing key's.
  static base::Result<PeerRecord> open(base::ByteView envelope);
};

}  // namespace p2p
