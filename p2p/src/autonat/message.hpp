// The AutoNAT v1 message, checked and bounded, and its wire form.
//
// A DIAL names the asking peer and the addresses it wants dialled; a
// DIAL_RESPONSE says how that went. Decoding never trusts the peer: a
// message of neither type, a DIAL without a parsable peer id, a response
// without a known status is an error naming the fault; addresses that do not
// parse are left out, and a DIAL keeps at most `kMaxDialAddresses` of them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/autonat.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"

namespace p2p::autonat {

// Largest message either side reads (length prefix excluded).
inline constexpr size_t kMaxMessageSize = 8192;
// Addresses a DIAL may carry that we look at; the server dials fewer still.
inline constexpr size_t kMaxDialAddresses = 64;
// A status text longer than this is cut (it only ever reaches a log line).
inline constexpr size_t kMaxStatusText = 256;

struct DialRequest {
  PeerId peer;
  std::vector<Multiaddr> addrs;
};

struct DialResponse {
  AutonatResponseStatus status = AutonatResponseStatus::Ok;
  std::string status_text;
  std::optional<Multiaddr> addr;
};

struct Message {
  std::variant<DialRequest, DialResponse> body;

  base::Bytes encode() const;
  // Errors have kind "bad_request".
  static base::Result<Message> decode(base::ByteView bytes);
};

}  // namespace p2p::autonat
