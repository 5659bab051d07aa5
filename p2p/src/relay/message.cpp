/*
 * Turns the hop and stop messages and the reservation voucher into protobuf bytes and back, and
 * moves the messages over a stream with a length prefix. Decoding checks more than the protobuf
 * syntax: size, type, status code and the fields a type cannot do without, so that callers may
 * dereference the peer of a CONNECT or the status of a STATUS. A voucher travels inside a signed
 * envelope, which seal() makes and open() checks before it trusts the contents.
 */
#include "p2p/relay/message.hpp"

#include <fmt/format.h>

#include "p2p/identify.hpp"
#include "p2p/peer_record.hpp"

// protoc names the header after the proto's path below the source tree.
#if __has_include("src/relay/circuit.pb.h")
#include "src/relay/circuit.pb.h"
#else
#include "circuit.pb.h"
#include "p2p/error.hpp"
#endif

namespace p2p::relay {

namespace {

// Protobuf keeps bytes fields in std::string. Both helpers copy by length, so zero bytes inside an
// id or address survive.
base::Bytes to_bytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }
std::string to_string(base::ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Returning std::unexpected lets the same call serve functions with different result types. The
// kind matters: accept_circuit answers the relay only when it is Errc::malformed.
std::unexpected<base::Error> malformed(std::string what) {
  return std::unexpected(base::Error(std::move(what)).with_kind(Errc::malformed));
}

// Without a default case, a compiler that warns about unhandled enumerators points here when
// Status grows. A code outside the list falls through to false.
bool known_status(uint32_t code) {
  switch (static_cast<Status>(code)) {
    case Status::Unused:
    case Status::Ok:
    case Status::ReservationRefused:
    case Status::ResourceLimitExceeded:
    case Status::PermissionDenied:
    case Status::ConnectionFailed:
    case Status::NoReservation:
    case Status::MalformedMessage:
    case Status::UnexpectedMessage:
      return true;
  }
  return false;
}

// Addresses that do not parse are of no use but do not spoil the others;
// past kMaxAddresses the rest are dropped.
std::vector<Multiaddr> get_addrs(const google::protobuf::RepeatedPtrField<std::string>& in) {
  std::vector<Multiaddr> out;
  for (const auto& a : in) {
    // Counts the addresses that parsed, so bad entries do not use up the limit.
    if (out.size() == kMaxAddresses) break;
    if (auto m = Multiaddr::from_bytes(to_bytes(a))) out.push_back(std::move(*m));
  }
  return out;
}

void put_peer(const RelayPeer& p, pb::Peer* out) {
  out->set_id(to_string(p.id.to_bytes()));
  for (const auto& a : p.addrs) out->add_addrs(to_string(a.to_bytes()));
}

// Stricter with the id than with the addresses: a missing or unreadable id fails the message, a
// bad address is just left out.
base::Result<RelayPeer> get_peer(const pb::Peer& p) {
  if (!p.has_id()) return malformed("relay message peer without an id");
  auto id = PeerId::from_bytes(to_bytes(p.id()));
  // Keeps the parser's error as the cause but sets the kind to malformed, as for other bad
  // messages.
  if (!id) return std::unexpected(base::Error("relay message peer id", std::move(id.error())).with_kind(Errc::malformed));
  return RelayPeer{std::move(*id), get_addrs(p.addrs())};
}

void put_limit(const Limit& l, pb::Limit* out) {
  out->set_duration(l.duration_secs);
  out->set_data(l.data_bytes);
}

Limit get_limit(const pb::Limit& l) { return Limit{l.duration(), l.data()}; }

// Has three outcomes: an absent field is a success holding an empty optional, a known code is a
// success holding a status, and an unknown code is an error.
base::Result<std::optional<Status>> get_status(bool has, uint32_t code) {
  if (!has) return std::optional<Status>{};
  if (!known_status(code)) return malformed(fmt::format("relay message with unknown status {}", code));
  return std::optional<Status>{static_cast<Status>(code)};
}

}  // namespace

std::string_view status_name(Status status) {
  switch (status) {
    case Status::Unused: return "UNUSED";
    case Status::Ok: return "OK";
    case Status::ReservationRefused: return "RESERVATION_REFUSED";
    case Status::ResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::PermissionDenied: return "PERMISSION_DENIED";
    case Status::ConnectionFailed: return "CONNECTION_FAILED";
    case Status::NoReservation: return "NO_RESERVATION";
    case Status::MalformedMessage: return "MALFORMED_MESSAGE";
    case Status::UnexpectedMessage: return "UNEXPECTED_MESSAGE";
  }
  // Reached only for a value outside the enumerators, which get_status() does not let through from
  // the wire.
  return "UNKNOWN";
}

// Relies on a default-constructed message being a RESERVE with no optional field set.
HopMessage HopMessage::reserve() { return HopMessage{}; }

HopMessage HopMessage::connect(const PeerId& to) {
  HopMessage m;
  m.type = HopType::Connect;
  // Only the id is sent; the address list stays empty.
  m.peer = RelayPeer{to, {}};
  return m;
}

HopMessage HopMessage::status_only(Status s) {
  HopMessage m;
  m.type = HopType::Status;
  m.status = s;
  return m;
}

// Optional fields are written only when set, so the reader's has_ tests can tell a missing field
// from one that holds zero.
base::Bytes HopMessage::encode() const {
  pb::HopMessage m;
  m.set_type(static_cast<uint32_t>(type));
  if (peer) put_peer(*peer, m.mutable_peer());
  if (reservation) {
    auto* r = m.mutable_reservation();
    r->set_expire(reservation->expire);
    for (const auto& a : reservation->addrs) r->add_addrs(to_string(a.to_bytes()));
    if (reservation->voucher) r->set_voucher(to_string(*reservation->voucher));
  }
  if (limit) put_limit(*limit, m.mutable_limit());
  if (status) m.set_status(static_cast<uint32_t>(*status));
  return to_bytes(m.SerializeAsString());
}

// Works from the outside in: size, protobuf syntax, type, then the fields. The first problem ends
// it, and no partly filled message is returned.
base::Result<HopMessage> HopMessage::decode(base::ByteView bytes) {
  // read_one() passes the same limit when reading from a stream; this test also covers bytes that
  // come from elsewhere.
  if (bytes.size() > kMaxMessageSize)
    return malformed(fmt::format("hop message of {} bytes exceeds {}", bytes.size(), kMaxMessageSize));
  pb::HopMessage m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return malformed("hop message is not valid protobuf");
  // An absent type is RESERVE (0), as proto3 writers leave it out.
  if (m.type() > static_cast<uint32_t>(HopType::Status))
    return malformed(fmt::format("hop message of unknown type {}", m.type()));
  HopMessage out;
  out.type = static_cast<HopType>(m.type());
  if (m.has_peer()) {
    auto p = get_peer(m.peer());
    if (!p) return std::unexpected(std::move(p.error()));
    out.peer = std::move(*p);
  }
  // Only CONNECT needs a peer. One sent with another type is still parsed and kept, and a bad id
  // in it fails the message.
  if (out.type == HopType::Connect && !out.peer) return malformed("hop CONNECT without a peer");
  if (m.has_reservation()) {
    const auto& r = m.reservation();
    Reservation res;
    // No presence test here: a missing expiry reads as 0, which the client's reserve() then
    // rejects as already expired.
    res.expire = r.expire();
    res.addrs = get_addrs(r.addrs());
    // Copied as it came. The signature is not looked at until someone calls Voucher::open().
    if (r.has_voucher()) res.voucher = to_bytes(r.voucher());
    out.reservation = std::move(res);
  }
  if (m.has_limit()) out.limit = get_limit(m.limit());
  // Checked whatever the type, so an unknown code fails even a message that needs no status.
  auto st = get_status(m.has_status(), m.status());
  if (!st) return std::unexpected(std::move(st.error()));
  out.status = *st;
  // The client dereferences the status of a STATUS answer without a test of its own, relying on
  // this.
  if (out.type == HopType::Status && !out.status) return malformed("hop STATUS without a status");
  return out;
}

// Leaves the type at its default, which has to be CONNECT. An empty limit stays off the wire.
StopMessage StopMessage::connect(const PeerId& from, std::optional<Limit> limit) {
  StopMessage m;
  m.peer = RelayPeer{from, {}};
  m.limit = limit;
  return m;
}

StopMessage StopMessage::status_only(Status s) {
  StopMessage m;
  m.type = StopType::Status;
  m.status = s;
  return m;
}

base::Bytes StopMessage::encode() const {
  pb::StopMessage m;
  m.set_type(static_cast<uint32_t>(type));
  if (peer) put_peer(*peer, m.mutable_peer());
  if (limit) put_limit(*limit, m.mutable_limit());
  if (status) m.set_status(static_cast<uint32_t>(*status));
  return to_bytes(m.SerializeAsString());
}

// Makes the same checks in the same order as HopMessage::decode; a stop message has no reservation
// to read.
base::Result<StopMessage> StopMessage::decode(base::ByteView bytes) {
  if (bytes.size() > kMaxMessageSize)
    return malformed(fmt::format("stop message of {} bytes exceeds {}", bytes.size(), kMaxMessageSize));
  pb::StopMessage m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return malformed("stop message is not valid protobuf");
  if (m.type() > static_cast<uint32_t>(StopType::Status))
    return malformed(fmt::format("stop message of unknown type {}", m.type()));
  StopMessage out;
  out.type = static_cast<StopType>(m.type());
  if (m.has_peer()) {
    auto p = get_peer(m.peer());
    if (!p) return std::unexpected(std::move(p.error()));
    out.peer = std::move(*p);
  }
  // accept_circuit reads the peer of a CONNECT without testing for it, relying on this.
  if (out.type == StopType::Connect && !out.peer) return malformed("stop CONNECT without a peer");
  if (m.has_limit()) out.limit = get_limit(m.limit());
  auto st = get_status(m.has_status(), m.status());
  if (!st) return std::unexpected(std::move(st.error()));
  out.status = *st;
  if (out.type == StopType::Status && !out.status) return malformed("stop STATUS without a status");
  return out;
}

// The codec as two bytes, high byte first: 0x1234 would give 12 34. Bits above the lowest 16 would
// be lost.
base::Bytes Voucher::payload_type() {
  return base::Bytes{static_cast<uint8_t>(kVoucherCodec >> 8), static_cast<uint8_t>(kVoucherCodec & 0xff)};
}

// These are the bytes seal() puts into the envelope as its payload.
base::Bytes Voucher::encode() const {
  pb::Voucher v;
  v.set_relay(to_string(relay.to_bytes()));
  v.set_peer(to_string(peer.to_bytes()));
  v.set_expiration(expiration);
  return to_bytes(v.SerializeAsString());
}

base::Result<Voucher> Voucher::decode(base::ByteView bytes) {
  pb::Voucher v;
  if (!v.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return malformed("voucher is not valid protobuf");
  // All three fields must be present, so a missing expiration is an error here and is not read as
  // 0.
  if (!v.has_relay() || !v.has_peer() || !v.has_expiration()) return malformed("voucher without relay, peer or expiration");
  auto relay = PeerId::from_bytes(to_bytes(v.relay()));
  if (!relay) return std::unexpected(base::Error("voucher relay id", std::move(relay.error())).with_kind(Errc::malformed));
  auto peer = PeerId::from_bytes(to_bytes(v.peer()));
  if (!peer) return std::unexpected(base::Error("voucher peer id", std::move(peer.error())).with_kind(Errc::malformed));
  return Voucher{std::move(*relay), std::move(*peer), v.expiration()};
}

// The key has to belong to the relay the voucher names; otherwise the envelope is made but open()
// turns it down with peer_id_mismatch. Domain and payload type must match what open() expects.
base::Bytes Voucher::seal(const Keypair& relay_key) const {
  return SignedEnvelope::seal(relay_key, kVoucherDomain, payload_type(), encode()).encode();
}

// Checks in order the envelope, the payload type, the fields and the signer, so the payload is
// parsed only after the first two hold.
base::Result<Voucher> Voucher::open(base::ByteView envelope) {
  auto env = SignedEnvelope::open(envelope, kVoucherDomain);
  if (!env) return std::unexpected(std::move(env.error()));
  // An envelope can be validly signed and yet hold something else, whose bytes might happen to
  // parse as a voucher.
  if (env->payload_type != payload_type())
    return std::unexpected(base::Error("signed envelope does not hold a relay voucher").with_kind(Errc::wrong_payload_type));
  auto v = decode(env->payload);
  if (!v) return v;
  // The envelope shows only that the holder of public_key signed it. This ties that key to the
  // relay named inside: a voucher naming R but sealed with the key of X fails here.
  if (v->relay != PeerId::from_public_key(env->public_key))
    return std::unexpected(
        base::Error("voucher of relay " + v->relay.to_string() + " signed by another key").with_kind(Errc::peer_id_mismatch));
  return v;
}

namespace {

// Read errors keep the kind they came with, while decoding errors are malformed. accept_circuit
// uses that difference to decide whether to answer.
template <class M>
asio::awaitable<base::Result<M>> read_one(Stream& s) {
  auto body = co_await read_length_prefixed(s, kMaxMessageSize);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return M::decode(*body);
}

}  // namespace

// Not a coroutine itself: it hands on the awaitable of read_one(), which holds the stream by
// reference, so the stream must outlive the wait.
asio::awaitable<base::Result<HopMessage>> read_hop(Stream& s) { return read_one<HopMessage>(s); }
asio::awaitable<base::Result<StopMessage>> read_stop(Stream& s) { return read_one<StopMessage>(s); }
// Takes a view, so the caller has to keep the encoded bytes alive until the write has finished, as
// hop() does with its local wire.
asio::awaitable<base::Status> write_message(Stream& s, base::ByteView encoded) {
  return write_length_prefixed(s, encoded);
}

}  // namespace p2p::relay
