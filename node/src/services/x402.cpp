#include "services/x402.hpp"

#include <array>

#include "base/base64.hpp"
#include "services/token_account.hpp"
#include "solana/instruction.hpp"
#include "solana/programs.hpp"
#include "solana/transaction.hpp"

namespace services::x402 {

namespace {

using nlohmann::json;

constexpr std::string_view kMainnet = "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp";
constexpr std::string_view kDevnet = "solana:EtWTRABZaYq6iMfeYKouRu166VU2xqa1";
constexpr std::string_view kScheme = "exact";

// The document is copied into the reply, and copying and writing JSON
// recurse: deeper nesting than any real document is refused at parse time.
constexpr int kMaxDepth = 64;

std::unexpected<OfferError> refuse(OfferRefusal r, std::uint64_t amount = 0) {
  return std::unexpected(OfferError{r, amount});
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_text(const json* v, std::string_view text) { return v != nullptr && v->is_string() && *v == text; }

std::optional<json> parse_document(const base::Bytes& bytes) {
  bool too_deep = false;
  json::parser_callback_t limit = [&too_deep](int depth, json::parse_event_t, json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  json doc = json::parse(bytes.begin(), bytes.end(), limit, /*allow_exceptions=*/false);
  if (doc.is_discarded() || too_deep) return std::nullopt;
  return doc;
}

}  // namespace

std::string_view network_id(bool mainnet) { return mainnet ? kMainnet : kDevnet; }

std::expected<Offer, OfferError> choose_offer(std::string_view document_b64, bool mainnet) {
  auto bytes = base::base64::decode(document_b64);
  if (!bytes) return refuse(OfferRefusal::invalid_base64);
  auto doc = parse_document(*bytes);
  if (!doc) return refuse(OfferRefusal::invalid_json);
  const json* accepts = member(*doc, "accepts");
  if (accepts == nullptr || !accepts->is_array()) return refuse(OfferRefusal::missing_accepts);

  const std::string_view network = network_id(mainnet);
  const json* entry = nullptr;
  for (const json& e : *accepts) {
    if (is_text(member(e, "scheme"), kScheme) && is_text(member(e, "network"), network)) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return refuse(OfferRefusal::no_compatible_entry);

  Offer offer;
  const json* pay_to = member(*entry, "payTo");
  if (pay_to == nullptr || !pay_to->is_string()) return refuse(OfferRefusal::missing_pay_to);
  offer.pay_to_text = pay_to->get<std::string>();
  auto pay_to_key = solana::PublicKey::from_base58(offer.pay_to_text);
  if (!pay_to_key) return refuse(OfferRefusal::invalid_pay_to);
  offer.pay_to = *pay_to_key;

  offer.mint = usdc_mint(mainnet);
  if (const json* asset = member(*entry, "asset"); asset != nullptr && asset->is_string()) {
    auto mint = solana::PublicKey::from_base58(asset->get_ref<const std::string&>());
    if (!mint) return refuse(OfferRefusal::invalid_asset);
    offer.mint = *mint;
  }

  const json* amount = member(*entry, "amount");
  auto value = amount != nullptr && amount->is_string() ? read_token_amount(amount->get_ref<const std::string&>())
                                                         : std::nullopt;
  if (!value) return refuse(OfferRefusal::invalid_amount);
  if (*value > kMaxPaymentMicro) return refuse(OfferRefusal::amount_too_large, *value);
  offer.amount = *value;
  offer.accepted = *entry;
  return offer;
}

base::Result<base::Bytes> payment_transaction(const solana::Keypair& payer, const Offer& offer,
                                              const solana::Blockhash& recent_blockhash) {
  const solana::PublicKey& wallet = payer.public_key();
  const std::array<solana::Instruction, 3> instructions{
      solana::compute_budget::set_compute_unit_limit(kComputeUnitLimit),
      solana::compute_budget::set_compute_unit_price(kComputeUnitPriceMicroLamports),
      // Six decimals whatever the asset: the offers the node pays are USDC-like.
      solana::token::transfer_checked(derive_ata(wallet, offer.mint), offer.mint, derive_ata(offer.pay_to, offer.mint),
                                      wallet, offer.amount, kUsdcDecimals),
  };
  auto message = solana::Message::compile(wallet, instructions, recent_blockhash);
  if (!message) return std::unexpected(std::move(message.error()));
  auto tx = solana::Transaction::from_message(std::move(*message));
  if (auto signed_ = tx.sign(payer); !signed_) return std::unexpected(std::move(signed_.error()));
  return tx.encode();
}

std::string payment_document(const Offer& offer, std::string_view network, base::ByteView transaction) {
  // nlohmann's objects keep their keys sorted, as the document wants them.
  json doc = json::object();
  doc["accepted"] = offer.accepted;
  doc["network"] = network;
  doc["payload"] = json::object({{"transaction", base::base64::encode(transaction)}});
  doc["scheme"] = kScheme;
  doc["x402Version"] = kVersion;
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace services::x402
