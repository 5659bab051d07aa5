// Message: the signed part of a legacy Solana transaction.
//
//   auto msg = solana::Message::compile(payer, instructions, blockhash);
//   auto bytes = msg->encode();        // what every signer signs
//
// Compiling lists every account once: the fee payer first, then the other
// writable signers, the read-only signers, the writable non-signers and the
// read-only non-signers, each group in order of first appearance (program
// ids count where their instruction comes, before its accounts). An account
// named several times is a signer, or writable, if any mention says so.
// Instructions then name accounts by their index in that list.
//
// Only legacy messages exist here: a versioned message (first byte with the
// top bit set) is refused by the decoder.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "solana/error.hpp"
#include "solana/instruction.hpp"
#include "solana/public_key.hpp"

namespace solana {

using Blockhash = std::array<uint8_t, 32>;
// Errors have kind "invalid_blockhash".
base::Result<Blockhash> parse_blockhash(std::string_view base58);

// Account indexes are one byte wide.
inline constexpr size_t kMaxAccountKeys = 256;

struct MessageHeader {
  uint8_t num_required_signatures = 0;
  uint8_t num_readonly_signed = 0;    // the last of the signers
  uint8_t num_readonly_unsigned = 0;  // the last of the keys

  bool operator==(const MessageHeader&) const = default;
};

struct CompiledInstruction {
  uint8_t program_id_index = 0;
  std::vector<uint8_t> accounts;  // indexes into Message::account_keys
  base::Bytes data;

  bool operator==(const CompiledInstruction&) const = default;
};

struct Message {
  MessageHeader header;
  std::vector<PublicKey> account_keys;
  Blockhash recent_blockhash{};
  std::vector<CompiledInstruction> instructions;

  // Errors (kind "invalid_message"): more than 256 accounts, more than 255
  // signers, an instruction with more than 65535 accounts or data bytes.
  static base::Result<Message> compile(const PublicKey& payer, std::span<const Instruction> instructions,
                                       const Blockhash& recent_blockhash);

  // The wire encoding. Fails (kind "invalid_message") only when a list is
  // longer than compact-u16 can count.
  base::Result<base::Bytes> encode() const;

  // Reads exactly one legacy message, nothing after it. Every length is
  // bounded by the input and every index by the account list; the header
  // must leave the fee payer a writable signer, no account may appear twice
  // and no instruction may name the fee payer as its program. Errors have
  // kind "malformed", or "unsupported_version" for a versioned message.
  static base::Result<Message> decode(base::ByteView bytes);

  bool is_signer(size_t index) const { return index < header.num_required_signatures; }
  bool is_writable(size_t index) const;

  bool operator==(const Message&) const = default;
};

}  // namespace solana
