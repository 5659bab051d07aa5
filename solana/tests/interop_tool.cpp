// solana_interop_tool: the C++ side of the byte-for-byte comparison with
// @solana/web3.js and @solana/spl-token (tests/interop/solana/).
//
//   solana_interop_tool pda          < lines of {"seeds_hex": [...], "program"}
//   solana_interop_tool ata          < lines of {"wallet", "mint"}
//   solana_interop_tool instruction  < lines of {"kind", ...arguments}
//   solana_interop_tool message      < lines of {"payer", "blockhash", "instructions"}
//   solana_interop_tool transaction  < the same with "signer_seeds_hex"
//   solana_interop_tool decode       < lines of {"transaction_hex"}
//
// Every input line gives one JSON line out. Keys travel as base58, bytes as
// lowercase hex, an instruction as {"program", "accounts": [[key, signer,
// writable], ...], "data_hex"}.
#include <nlohmann/json.hpp>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "solana/keypair.hpp"
#include "solana/message.hpp"
#include "solana/program_address.hpp"
#include "solana/programs.hpp"
#include "solana/transaction.hpp"
#include "../../tests/interop/json_lines_tool.hpp"

namespace {

using nlohmann::json;
using namespace solana;

// Throws on bad input instead of returning a Result: the handler given to run_json_lines in main
// turns an exception into an "input: ..." answer, while errors of the library itself go through
// error() and carry a kind.
base::Bytes unhex(const json& j) {
  auto b = base::from_hex(j.get<std::string>());
  if (!b) throw std::runtime_error("bad hex");
  return *b;
}

PublicKey key(const json& j) {
  auto k = PublicKey::from_base58(j.get<std::string>());
  if (!k) throw std::runtime_error(k.error().to_string());
  return *k;
}

json error(const base::Error& e) { return {{"ok", false}, {"error", e.to_string()}, {"kind", base::kind_name(e.root_kind())}}; }

// This answer has no "ok" member, unlike the successful answers of the other modes.
json instruction_json(const Instruction& ix) {
  json accounts = json::array();
  for (const auto& a : ix.accounts) accounts.push_back({a.pubkey.to_base58(), a.is_signer, a.is_writable});
  return {{"program", ix.program_id.to_base58()}, {"accounts", accounts}, {"data_hex", base::to_hex(ix.data)}};
}

// Reads the shape that instruction_json writes. An account is a triple taken by position: key,
// signer flag, writable flag. Swapping the last two would go unnoticed, as both are booleans.
Instruction instruction_from(const json& j) {
  Instruction ix{key(j["program"]), {}, unhex(j["data_hex"])};
  for (const auto& a : j["accounts"]) ix.accounts.push_back({key(a[0]), a[1].get<bool>(), a[2].get<bool>()});
  return ix;
}

json pda(const json& in) {
  // seeds owns the bytes and views only points into them, so seeds must outlive both address
  // calls.
  std::vector<base::Bytes> seeds;
  for (const auto& s : in["seeds_hex"]) seeds.push_back(unhex(s));
  std::vector<base::ByteView> views(seeds.begin(), seeds.end());
  auto found = find_program_address(views, key(in["program"]));
  if (!found) return error(found.error());
  // The address with its bump must also be accepted as it stands.
  seeds.push_back({found->bump});
  // views still has one entry per original seed; it is rebuilt to take in the bump, so two seeds
  // now make three views.
  views.assign(seeds.begin(), seeds.end());
  auto created = create_program_address(views, key(in["program"]));
  if (!created || *created != found->address) return {{"ok", false}, {"error", "create disagrees with find"}};
  return {{"ok", true}, {"address", found->address.to_base58()}, {"bump", found->bump}};
}

json ata(const json& in) {
  auto found = associated_token_address(key(in["wallet"]), key(in["mint"]));
  if (!found) return error(found.error());
  return {{"ok", true}, {"address", found->address.to_base58()}, {"bump", found->bump}};
}

// Amounts and prices arrive as decimal strings: a JavaScript number is exact only up to 2^53, so
// 9007199254740993 would arrive as 9007199254740992. The unit limit and the decimals are small
// enough to travel as plain numbers.
json instruction(const json& in) {
  std::string kind = in["kind"];
  if (kind == "set_compute_unit_limit") return instruction_json(compute_budget::set_compute_unit_limit(in["units"]));
  if (kind == "set_compute_unit_price") {
    return instruction_json(compute_budget::set_compute_unit_price(std::stoull(in["micro_lamports"].get<std::string>())));
  }
  if (kind == "transfer_checked") {
    return instruction_json(token::transfer_checked(key(in["source"]), key(in["mint"]), key(in["destination"]),
                                                    key(in["owner"]), std::stoull(in["amount"].get<std::string>()),
                                                    in["decimals"].get<uint8_t>()));
  }
  throw std::runtime_error("unknown instruction kind " + kind);
}

// A bad blockhash or a failed compile comes back in the Result; a bad key or bad hex throws from
// key or unhex instead.
base::Result<Message> compile(const json& in) {
  std::vector<Instruction> ixs;
  for (const auto& j : in["instructions"]) ixs.push_back(instruction_from(j));
  auto hash = parse_blockhash(in["blockhash"].get<std::string>());
  if (!hash) return std::unexpected(hash.error());
  return Message::compile(key(in["payer"]), ixs, *hash);
}

json message(const json& in) {
  auto m = compile(in);
  if (!m) return error(m.error());
  auto bytes = m->encode();
  if (!bytes) return error(bytes.error());
  return {{"ok", true}, {"message_hex", base::to_hex(*bytes)}};
}

json transaction(const json& in) {
  auto m = compile(in);
  if (!m) return error(m.error());
  Transaction tx = Transaction::from_message(std::move(*m));
  // Seeds may come in any order, since sign finds the slot by public key. A seed whose key the
  // message does not require ends this input with not_a_signer.
  for (const auto& s : in["signer_seeds_hex"]) {
    auto seed = unhex(s);
    // This has to precede the copy, which writes seed.size() bytes into a fixed array.
    if (seed.size() != 32) throw std::runtime_error("a seed is 32 bytes");
    Keypair::Seed fixed;
    std::copy(seed.begin(), seed.end(), fixed.begin());
    if (auto ok = tx.sign(Keypair::from_seed(fixed)); !ok) return error(ok.error());
  }
  auto bytes = tx.encode();
  if (!bytes) return error(bytes.error());
  return {{"ok", true}, {"transaction_hex", base::to_hex(*bytes)}};
}

json decode(const json& in) {
  auto tx = Transaction::decode(unhex(in["transaction_hex"]));
  if (!tx) return error(tx.error());
  // Encoding the decoded transaction again lets the caller compare the hex with its input. It also
  // applies the size limit, which decode does not check, so an oversized input that decodes still
  // gets an error here.
  auto again = tx->encode();
  if (!again) return error(again.error());
  json keys = json::array();
  for (const auto& k : tx->message.account_keys) keys.push_back(k.to_base58());
  return {{"ok", true}, {"reencoded_hex", base::to_hex(*again)}, {"account_keys", keys},
          {"signatures", tx->signatures.size()}, {"instructions", tx->message.instructions.size()}};
}

}  // namespace

int main(int argc, char** argv) {
  // The list maps each mode name to its function; the closing lambda shapes the answer for an
  // exception, without a "kind".
  return interop::run_json_lines(
      argc, argv, "solana_interop_tool pda|ata|instruction|message|transaction|decode",
      {{"pda", pda},
       {"ata", ata},
       {"instruction", instruction},
       {"message", message},
       {"transaction", transaction},
       {"decode", decode}},
      [](const std::exception& e) -> json { return json{{"ok", false}, {"error", std::string("input: ") + e.what()}}; });
}
