#include "services/mpp_payment.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/base58.hpp"
#include "base/base64.hpp"
#include "services/token_account.hpp"
#include "solana/programs.hpp"
#include "solana/transaction.hpp"

namespace services::mpp {

namespace {

using nlohmann::json;

// The SPL Token program's Transfer instruction: tag 3, then the amount as a
// 64-bit little-endian integer; accounts source, destination, owner.
constexpr std::uint8_t kTransferTag = 3;
constexpr std::size_t kTransferDataSize = 9;
// No instruction's data is longer than a whole transaction; longer text
// cannot be one and is not decoded (base58 decoding takes quadratic time).
constexpr std::size_t kMaxDataText = 2 * solana::kMaxTransactionSize;

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// An account key as accountKeys holds it: a text, or an object with "pubkey".
const std::string* key_text(const json& key) {
  if (key.is_string()) return &key.get_ref<const std::string&>();
  return text_member(key, "pubkey");
}

// A non-negative JSON integer below `size`.
std::optional<std::size_t> index_below(const json* v, std::size_t size) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto i = v->get<std::uint64_t>();
    if (i < size) return static_cast<std::size_t>(i);
    return std::nullopt;
  }
  const auto i = v->get<std::int64_t>();
  if (i >= 0 && static_cast<std::uint64_t>(i) < size) return static_cast<std::size_t>(i);
  return std::nullopt;
}

std::optional<std::uint64_t> amount_of(const json* text) {
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return read_token_amount(text->get_ref<const std::string&>());
}

// Instruction data as RPC endpoints write it for instructions they do not
// parse: base58, or base64 from some endpoints.
std::optional<base::Bytes> instruction_data(const std::string& text) {
  if (text.size() > kMaxDataText) return std::nullopt;
  if (auto bytes = base::base58::decode(text)) return std::move(*bytes);
  if (auto bytes = base::base64::decode(text)) return std::move(*bytes);
  return std::nullopt;
}

const std::string& token_program_text() {
  static const std::string text = solana::kTokenProgram.to_base58();
  return text;
}

class PaymentRules {
 public:
  PaymentRules(const json& keys, const MppChallenge& challenge) : keys_(keys), challenge_(challenge) {}

  bool pays(const json& ix) const {
    if (const std::string* program = text_member(ix, "program")) {
      // A parsed instruction: only SPL Token transfers into the recipient.
      if (*program != "spl-token") return false;
      const json* parsed = member(ix, "parsed");
      const std::string* type = parsed ? text_member(*parsed, "type") : nullptr;
      if (type == nullptr || (*type != "transfer" && *type != "transferChecked")) return false;
      const json* info = member(*parsed, "info");
      const std::string* destination = info ? text_member(*info, "destination") : nullptr;
      if (destination == nullptr || *destination != challenge_.recipient) return false;
      if (parsed_amount(*info) >= challenge_.amount) return true;
      // Too little as parsed: the raw form, where the instruction has one,
      // has the last word.
    }
    return pays_raw(ix);
  }

 private:
  static std::uint64_t parsed_amount(const json& info) {
    if (auto a = amount_of(member(info, "amount"))) return *a;
    const json* token_amount = member(info, "tokenAmount");
    if (auto a = token_amount ? amount_of(member(*token_amount, "amount")) : std::nullopt) return *a;
    return 0;
  }

  // An unparsed SPL Token Transfer into the recipient.
  bool pays_raw(const json& ix) const {
    const std::size_t n = keys_.size();
    auto program = index_below(member(ix, "programIdIndex"), n);
    if (!program) return false;
    const std::string* program_key = key_text(keys_[*program]);
    if (program_key == nullptr || *program_key != token_program_text()) return false;
    const std::string* data_text = text_member(ix, "data");
    auto data = data_text ? instruction_data(*data_text) : std::nullopt;
    if (!data || data->size() < kTransferDataSize || (*data)[0] != kTransferTag) return false;
    const json* accounts = member(ix, "accounts");
    if (accounts == nullptr || !accounts->is_array() || accounts->size() < 2) return false;
    auto destination = index_below(&(*accounts)[1], n);
    if (!destination) return false;
    const std::string* destination_key = key_text(keys_[*destination]);
    if (destination_key == nullptr || *destination_key != challenge_.recipient) return false;
    std::uint64_t amount = 0;
    for (int i = 8; i >= 1; --i) amount = (amount << 8) | (*data)[static_cast<std::size_t>(i)];
    return amount >= challenge_.amount;
  }

  const json& keys_;
  const MppChallenge& challenge_;
};

}  // namespace

base::Result<bool> transaction_pays(const json& transaction, const MppChallenge& challenge) {
  // A failed transaction moved nothing, whatever its instructions say.
  if (const json* meta = member(transaction, "meta")) {
    if (const json* err = member(*meta, "err"); err != nullptr && !err->is_null()) return false;
  }
  const json* tx = member(transaction, "transaction");
  const json* message = tx ? member(*tx, "message") : nullptr;
  const json* keys = message ? member(*message, "accountKeys") : nullptr;
  if (keys == nullptr || !keys->is_array()) return base::fail("no accountKeys in transaction");
  bool referenced = false;
  for (const json& key : *keys) {
    const std::string* text = key_text(key);
    if (text != nullptr && *text == challenge.reference) {
      referenced = true;
      break;
    }
  }
  if (!referenced) return false;

  const PaymentRules rules(*keys, challenge);
  if (const json* top = member(*message, "instructions"); top != nullptr && top->is_array()) {
    for (const json& ix : *top) {
      if (rules.pays(ix)) return true;
    }
  }
  const json* meta = member(transaction, "meta");
  const json* groups = meta ? member(*meta, "innerInstructions") : nullptr;
  if (groups == nullptr || !groups->is_array()) return false;
  for (const json& group : *groups) {
    const json* inner = member(group, "instructions");
    if (inner == nullptr || !inner->is_array()) continue;
    for (const json& ix : *inner) {
      if (rules.pays(ix)) return true;
    }
  }
  return false;
}

boost::asio::awaitable<base::Result<bool>> verify_payment(const solana::RpcClient& rpc, MppProof proof,
                                                          MppChallenge challenge) {
  auto transaction = co_await rpc.get_transaction(std::move(proof.tx_sig));
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  // Unknown, or not yet confirmed.
  if (transaction->is_null()) co_return false;
  co_return transaction_pays(*transaction, challenge);
}

}  // namespace services::mpp
