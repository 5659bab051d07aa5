// x402 payments from the node's own wallet: an agent that met an HTTP 402
// paywall hands over the paywall's payment-required document; the node picks
// the Solana "exact" offer for its trading network and signs a USDC (or the
// offer's token) TransferChecked from its associated token account to the
// payee's, wrapped in the x402 payment document the agent presents.
//
//   auto offer = services::x402::choose_offer(document_b64, mainnet);   // or a refusal
//   auto wire = services::x402::payment_transaction(node_keypair, *offer, blockhash);
//   std::string doc = services::x402::payment_document(*offer, network_id(mainnet), *wire);
//
// The node neither sends the transaction nor checks balances or the payee's
// account: the paywall's facilitator submits it, and one that cannot succeed
// on chain simply fails there. Amounts are capped at 10 USDC a payment.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "solana/keypair.hpp"
#include "solana/message.hpp"
#include "solana/public_key.hpp"

namespace services::x402 {

// The largest payment the node signs, in base units (10 USDC); this amount
// itself is allowed.
inline constexpr std::uint64_t kMaxPaymentMicro = 10000000;
inline constexpr std::uint32_t kComputeUnitLimit = 40000;
inline constexpr std::uint64_t kComputeUnitPriceMicroLamports = 5;
inline constexpr int kVersion = 2;

// The CAIP-2 id of the cluster the node trades on.
std::string_view network_id(bool mainnet);

// The kinds of a refused payment-required document or offer.
enum class OfferErrc {
  invalid_base64 = 1,   // the document is not standard padded base64
  invalid_json,         // nor JSON once decoded (or nested too deeply)
  missing_accepts,      // no "accepts" array
  no_compatible_entry,  // no "exact" entry for the expected network
  missing_pay_to,       // the entry's "payTo" is not a text
  invalid_pay_to,       // nor a Solana public key
  invalid_asset,        // "asset" is a text but not a public key
  invalid_amount,       // "amount" is not a text of an unsigned 64-bit decimal
  amount_too_large,     // above kMaxPaymentMicro
};
std::string_view name_of(OfferErrc kind);
std::error_code make_error_code(OfferErrc kind);

struct Offer {
  nlohmann::json accepted;  // the chosen entry of "accepts", as received
  std::string pay_to_text;
  solana::PublicKey pay_to;
  solana::PublicKey mint;  // "asset", else the network's USDC
  std::uint64_t amount = 0;
};

// Reads the payment-required document (base64 of JSON, white space already
// trimmed) and picks the first "exact" entry for the node's network. The
// offer's amount is the one asked; `payable` holds it against the cap, so a
// refusal for the amount can still say what was asked.
base::Result<Offer> choose_offer(std::string_view document_b64, bool mainnet);

// Refuses an offer above kMaxPaymentMicro (kind amount_too_large).
base::Status payable(const Offer& offer);

// The signed legacy transaction, in wire encoding, with the payer as fee
// payer and only signer: compute unit limit, compute unit price, then
// TransferChecked (6 decimals) between the two associated token accounts.
// An offer that is not `payable` is refused, never signed.
base::Result<base::Bytes> payment_transaction(const solana::Keypair& payer, const Offer& offer,
                                              const solana::Blockhash& recent_blockhash);

// The payment document, compact JSON with its keys in ascending order:
// {"accepted","network","payload":{"transaction": base64},"scheme":"exact","x402Version":2}.
std::string payment_document(const Offer& offer, std::string_view network, base::ByteView transaction);

}  // namespace services::x402

template <>
struct std::is_error_code_enum<services::x402::OfferErrc> : std::true_type {};
