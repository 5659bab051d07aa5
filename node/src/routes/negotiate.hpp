// The negotiation steps' request bodies and the terms each step writes into
// its payload (protocol::NegotiationPayload: the amount, then the terms).
//
//   NegotiateProposeRequest r{.recipient = hex, .message = "hi"};
//   base::Bytes p = api::negotiate_payload(r);  // 16 bytes, {"max_rounds":2,"message":"hi"}
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/hex.hpp"
#include "protocol/payload.hpp"

namespace api {

// Body of "/negotiate/propose" and "/hosted/negotiate/propose".
struct NegotiateProposeRequest {
  std::string recipient;
  std::optional<std::string> conversation_id;
  std::optional<uint64_t> amount_usdc_micro;
  std::optional<uint8_t> max_rounds;
  std::string message;
  std::optional<std::string> token_mint;
  std::optional<std::string> payment_tx;
  std::optional<uint64_t> payment_usd_micro;
  std::optional<uint64_t> total_price_usd_micro;
};

// Body of "/negotiate/counter" and "/hosted/negotiate/counter".
struct NegotiateCounterRequest {
  std::string recipient;
  std::string conversation_id;
  uint64_t amount_usdc_micro = 0;
  uint8_t round = 0;
  std::optional<uint8_t> max_rounds;
  std::optional<std::string> message;
  std::optional<std::string> token_mint;
};

// Body of "/negotiate/accept" and "/hosted/negotiate/accept".
struct NegotiateAcceptRequest {
  std::string recipient;
  std::string conversation_id;
  uint64_t amount_usdc_micro = 0;
  std::optional<std::string> message;
  std::optional<std::string> token_mint;
  std::optional<uint64_t> downpayment_usd_micro;
  std::optional<uint64_t> remaining_usd_micro;
};

// Counter rounds allowed when a request does not say.
inline constexpr uint8_t kDefaultMaxRounds = 2;

// The terms object of each step; optional fields that were not given are
// left out, never written as null.
nlohmann::json negotiate_terms(const NegotiateProposeRequest& r);
nlohmann::json negotiate_terms(const NegotiateCounterRequest& r);
nlohmann::json negotiate_terms(const NegotiateAcceptRequest& r);

// The protocol::NegotiationPayload of the request's amount and terms.
base::Bytes negotiate_payload(const NegotiateProposeRequest& r);
base::Bytes negotiate_payload(const NegotiateCounterRequest& r);
base::Bytes negotiate_payload(const NegotiateAcceptRequest& r);

}  // namespace api
