// NegotiationPayload: what PROPOSE, COUNTER and ACCEPT envelopes from the
// local API carry.
//
// The amount under negotiation as the 16-byte little-endian bid (upper half
// always zero), followed by the terms: one compact JSON object with its keys
// in ascending byte order. Receivers hash and verify the payload byte for
// byte, so the text form is fixed.
//
//   auto p = protocol::NegotiationPayload{1500000, {{"message", "hi"}}}.encode();
//   // 16 bytes, then {"message":"hi"}
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

#include "base/hex.hpp"

namespace protocol {

struct NegotiationPayload {
  uint64_t amount = 0;
  nlohmann::json terms = nlohmann::json::object();  // an object

  base::Bytes encode() const;
};

}  // namespace protocol
