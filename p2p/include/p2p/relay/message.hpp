// Circuit relay v2 messages: what a client and a relay say on the hop
// protocol ("/libp2p/circuit/relay/0.2.0/hop"), what a relay and the
// destination say on the stop protocol ("/libp2p/circuit/relay/0.2.0/stop"),
// and the reservation voucher, a signed envelope in which the relay vouches
// for a reservation.
//
//   auto wire = p2p::relay::HopMessage::reserve().encode();
//   auto msg = p2p::relay::HopMessage::decode(body);   // kind "malformed" on garbage
//   if (msg && msg->type == p2p::relay::HopType::Status && msg->status == p2p::relay::Status::Ok) ...
//
// Each message travels behind an unsigned-varint length and is at most
// `kMaxMessageSize` bytes. Decoders never read past their input and never
// abort; what they cannot use comes back as an error of kind "malformed".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/error.hpp"
#include "p2p/keys.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/stream.hpp"

namespace p2p::relay {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
// Larger messages are refused before they are read.
inline constexpr size_t kMaxMessageSize = 4096;
// Addresses a message may carry for one peer or reservation; more are dropped.
inline constexpr size_t kMaxAddresses = 32;
// Vouchers are signed in this domain and typed with the multicodec
// "libp2p-relay-rsvp".
inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
inline constexpr uint64_t kVoucherCodec = 0x0302;

enum class HopType : uint32_t { Reserve = 0, Connect = 1, Status = 2 };
enum class StopType : uint32_t { Connect = 0, Status = 1 };

enum class Status : uint32_t {
  Unused = 0,
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};
// "OK", "RESERVATION_REFUSED", ...; "UNKNOWN" for a code outside the list.
std::string_view status_name(Status status);

// What a relay lets a relayed connection do; 0 means no limit.
struct Limit {
  uint32_t duration_secs = 0;
  uint64_t data_bytes = 0;
  bool operator==(const Limit&) const = default;
};

struct RelayPeer {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct Reservation {
  uint64_t expire = 0;  // Unix time, seconds
  std::vector<Multiaddr> addrs;  // the relay's addresses, each ending in its /p2p/
  std::optional<base::Bytes> voucher;
};

struct HopMessage {
  HopType type = HopType::Reserve;
  std::optional<RelayPeer> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;

  static HopMessage reserve();
  static HopMessage connect(const PeerId& to);
  static HopMessage status_only(Status s);

  base::Bytes encode() const;
  // A type or status outside the protocol's lists, a peer id or address that
  // does not parse in a field the message type needs: kind "malformed".
  static base::Result<HopMessage> decode(base::ByteView bytes);
};

struct StopMessage {
  StopType type = StopType::Connect;
  std::optional<RelayPeer> peer;
  std::optional<Limit> limit;
  std::optional<Status> status;

  static StopMessage connect(const PeerId& from, std::optional<Limit> limit);
  static StopMessage status_only(Status s);

  base::Bytes encode() const;
  static base::Result<StopMessage> decode(base::ByteView bytes);
};

// The voucher's payload: the relay vouches that `peer` holds a reservation
// until `expiration` (Unix seconds).
struct Voucher {
  PeerId relay;
  PeerId peer;
  uint64_t expiration = 0;

  // The envelope's payload type: the codec's two bytes, 03 02 (as peer
  // records carry 03 01).
  static base::Bytes payload_type();
  // Fields in number order, nothing else: the canonical form the signature covers.
  base::Bytes encode() const;
  static base::Result<Voucher> decode(base::ByteView bytes);
  // The voucher in an envelope signed with the relay's key.
  base::Bytes seal(const Keypair& relay_key) const;
  // Opens and checks a voucher envelope: the signature verifies in the
  // voucher domain, the payload type is the voucher's and the signer is the
  // relay the voucher names (kinds "invalid_signature", "wrong_payload_type",
  // "peer_id_mismatch", "malformed").
  static base::Result<Voucher> open(base::ByteView envelope);
};

// One message of at most kMaxMessageSize bytes behind its varint length.
asio::awaitable<base::Result<HopMessage>> read_hop(Stream& s);
asio::awaitable<base::Result<StopMessage>> read_stop(Stream& s);
asio::awaitable<base::Status> write_message(Stream& s, base::ByteView encoded);

}  // namespace p2p::relay
