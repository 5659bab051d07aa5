/*
 * Turns a paywall's base64 JSON document into a signed token transfer and into the JSON that
 * carries it back. choose_offer decodes and parses the document, takes the first entry whose
 * scheme and network match, and fills an Offer from it. payment_transaction holds that Offer
 * against the cap, then builds, signs and encodes three instructions; payment_document wraps the
 * bytes together with the entry as it was received. No state is kept between calls: the Offer
 * links the steps, and a refused document or offer carries an OfferErrc kind.
 */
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

std::unexpected<base::Error> refuse(OfferErrc kind, std::string text) {
  return base::fail(base::Error(std::move(text)).with_kind(kind));
}

// The pointer leads into the object, so it lives no longer than the document does. A key that
// holds JSON null still gives a non-null pointer, hence the type checks at the callers.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_text(const json* v, std::string_view text) { return v != nullptr && v->is_string() && *v == text; }

// Returning false from the callback only drops the value at hand, and the parser may still deliver
// a document with that part gone. The flag remembers the drop and turns such a document into a
// refusal. Broken or empty input arrives as a discarded value instead of an exception.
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

std::string_view name_of(OfferErrc kind) {
  switch (kind) {
    case OfferErrc::invalid_base64:
      return "invalid_base64";
    case OfferErrc::invalid_json:
      return "invalid_json";
    case OfferErrc::missing_accepts:
      return "missing_accepts";
    case OfferErrc::no_compatible_entry:
      return "no_compatible_entry";
    case OfferErrc::missing_pay_to:
      return "missing_pay_to";
    case OfferErrc::invalid_pay_to:
      return "invalid_pay_to";
    case OfferErrc::invalid_asset:
      return "invalid_asset";
    case OfferErrc::invalid_amount:
      return "invalid_amount";
    case OfferErrc::amount_too_large:
      return "amount_too_large";
  }
  // Reached by a number outside the enum, such as 0, which std::error_code keeps for success.
  return "unknown";
}

std::error_code make_error_code(OfferErrc kind) {
  // error_code compares categories by address, so one object has to serve the whole process.
  static const base::KindCategory<OfferErrc> category("x402", name_of);
  return {static_cast<int>(kind), category};
}

base::Result<Offer> choose_offer(std::string_view document_b64, bool mainnet) {
  auto bytes = base::base64::decode(document_b64);
  if (!bytes)
    return base::fail(base::Error("the payment-required document is not base64", std::move(bytes.error()))
                          .with_kind(OfferErrc::invalid_base64));
  auto doc = parse_document(*bytes);
  if (!doc) return refuse(OfferErrc::invalid_json, "the payment-required document is not JSON");
  const json* accepts = member(*doc, "accepts");
  if (accepts == nullptr || !accepts->is_array()) return refuse(OfferErrc::missing_accepts, "no accepts array");

  const std::string_view network = network_id(mainnet);
  const json* entry = nullptr;
  // The first match is final: if its payTo, asset or amount turns out bad, the offer is refused
  // and later entries are not tried. Elements that are not objects are passed over, since member
  // gives null for them.
  for (const json& e : *accepts) {
    if (is_text(member(e, "scheme"), kScheme) && is_text(member(e, "network"), network)) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr)
    return refuse(OfferErrc::no_compatible_entry, "no exact entry for " + std::string(network));

  Offer offer;
  const json* pay_to = member(*entry, "payTo");
  if (pay_to == nullptr || !pay_to->is_string()) return refuse(OfferErrc::missing_pay_to, "the entry has no payTo");
  offer.pay_to_text = pay_to->get<std::string>();
  auto pay_to_key = solana::PublicKey::from_base58(offer.pay_to_text);
  if (!pay_to_key)
    return base::fail(
        base::Error("payTo is not a public key", std::move(pay_to_key.error())).with_kind(OfferErrc::invalid_pay_to));
  offer.pay_to = *pay_to_key;

  offer.mint = usdc_mint(mainnet);
  // An asset that is absent or not a string leaves the USDC mint in place; a string has to parse
  // as a key.
  if (const json* asset = member(*entry, "asset"); asset != nullptr && asset->is_string()) {
    auto mint = solana::PublicKey::from_base58(asset->get_ref<const std::string&>());
    if (!mint)
      return base::fail(
          base::Error("asset is not a public key", std::move(mint.error())).with_kind(OfferErrc::invalid_asset));
    offer.mint = *mint;
  }

  const json* amount = member(*entry, "amount");
  // Only a JSON string is read: "1000000" is one USDC, while the bare number 1000000 is refused as
  // invalid_amount.
  auto value = amount != nullptr && amount->is_string() ? read_token_amount(amount->get_ref<const std::string&>())
                                                         : std::nullopt;
  if (!value) return refuse(OfferErrc::invalid_amount, "the entry's amount is not a decimal of 64 bits");
  offer.amount = *value;
  // A copy, because entry points into doc, which ends with this function.
  offer.accepted = *entry;
  return offer;
}

base::Status payable(const Offer& offer) {
  // 10000000 passes and 10000001 is refused.
  if (offer.amount > kMaxPaymentMicro)
    return refuse(OfferErrc::amount_too_large, "the amount " + std::to_string(offer.amount) + " exceeds the cap of " +
                                                   std::to_string(kMaxPaymentMicro));
  return {};
}

base::Result<base::Bytes> payment_transaction(const solana::Keypair& payer, const Offer& offer,
                                              const solana::Blockhash& recent_blockhash) {
  if (auto capped = payable(offer); !capped) return std::unexpected(std::move(capped.error()));
  const solana::PublicKey& wallet = payer.public_key();
  // 40000 units at 5 micro-lamports make 200000 micro-lamports, a fifth of a lamport, which the
  // network rounds up to one. The token program compares the decimals given here with the mint's
  // own, so a mint without six decimals fails on chain.
  const std::array<solana::Instruction, 3> instructions{
      solana::compute_budget::set_compute_unit_limit(kComputeUnitLimit),
      solana::compute_budget::set_compute_unit_price(kComputeUnitPriceMicroLamports),
      // Six decimals whatever the asset: the offers the node pays are USDC-like.
      solana::token::transfer_checked(derive_ata(wallet, offer.mint), offer.mint, derive_ata(offer.pay_to, offer.mint),
                                      wallet, offer.amount, kUsdcDecimals),
  };
  // The blockhash bounds the life of the signed transaction: once it is too old, the cluster no
  // longer accepts it.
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
  // Compact and without ASCII escapes; bytes that are not UTF-8 become U+FFFD, where the default
  // handler would throw.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace services::x402
