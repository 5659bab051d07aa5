/*
 * Turns instructions that name accounts by key into a message that names them by index, and
 * carries that message to and from its wire bytes. Compiling merges the keys into one list ordered
 * by signer and writable rights, so that three header counts are enough to tell each account's
 * rights. Encoding writes the fields in the order read_message reads them. read_message checks the
 * structure once all fields are read and leaves any bytes that follow to its caller;
 * Message::decode accepts none.
 */
#include "solana/message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "message_codec.hpp"
#include "solana/compact_u16.hpp"
#include "solana/error.hpp"

namespace solana {
namespace {

std::unexpected<base::Error> invalid(std::string what) {
  return std::unexpected(base::Error(std::move(what)).with_kind(Errc::invalid_message));
}

struct KeyHash {
  size_t operator()(const PublicKey& k) const {
    // The key's leading bytes serve as the hash, copied because its storage need not be aligned
    // for a size_t.
    size_t h;
    std::copy_n(k.bytes().data(), sizeof h, reinterpret_cast<uint8_t*>(&h));
    return h;
  }
};

// One distinct account during compilation; the flags gather the rights asked for by all its
// mentions.
struct KeyUse {
  PublicKey key;
  bool signer = false;
  bool writable = false;
};

// The four groups of the account list, in their order.
int group(const KeyUse& u) { return u.signer ? (u.writable ? 0 : 1) : (u.writable ? 2 : 3); }

base::Status append_list_length(base::Bytes& out, size_t n, std::string_view what) {
  // Refused before the cast, which would cut a length of 65536 down to 0.
  if (n > 0xffff) return invalid(fmt::format("{} count {} exceeds 65535", what, n));
  compact_u16::append(out, static_cast<uint16_t>(n));
  return {};
}

}  // namespace

base::Result<Blockhash> parse_blockhash(std::string_view base58) {
  // A blockhash has the size and text form of a public key, so the key parser does the work and
  // its error becomes the cause.
  auto key = PublicKey::from_base58(base58);
  if (!key) {
    return std::unexpected(
        base::Error("a blockhash is base58 of 32 bytes", std::move(key.error())).with_kind(Errc::invalid_blockhash));
  }
  return key->bytes();
}

// Within the signers, and again within the rest, writable keys come before read-only ones. With 8
// keys, 3 signers, 1 read-only signer and 2 read-only others, indexes 0, 1, 3, 4 and 5 are
// writable.
bool Message::is_writable(size_t index) const {
  size_t signers = header.num_required_signatures;
  // The min keeps the subtraction from wrapping when a header counts more read-only signers than
  // signers.
  if (index < signers) return index < signers - std::min<size_t>(header.num_readonly_signed, signers);
  return index < account_keys.size() && index + header.num_readonly_unsigned < account_keys.size();
}

base::Result<Message> Message::compile(const PublicKey& payer, std::span<const Instruction> instructions,
                                       const Blockhash& recent_blockhash) {
  // First appearance decides the place within a group, so uses are kept in
  // the order they are met and merged by key.
  std::vector<KeyUse> uses;
  std::unordered_map<PublicKey, size_t, KeyHash> where;
  // Returns a reference into a vector that grows, so it holds only until the next call.
  auto use = [&](const PublicKey& key) -> KeyUse& {
    auto [it, fresh] = where.try_emplace(key, uses.size());
    if (fresh) uses.push_back({key});
    return uses[it->second];
  };
  KeyUse& p = use(payer);
  p.signer = p.writable = true;
  for (const auto& ix : instructions) {
    // The program is listed without rights of its own: unless another mention adds some, it lands
    // in the last group, read-only and unsigned.
    use(ix.program_id);
    for (const auto& meta : ix.accounts) {
      KeyUse& u = use(meta.pubkey);
      // Rights are only ever raised, so an account that is read-only in one instruction and
      // writable in another is writable in the whole message, and the payer keeps both flags.
      u.signer = u.signer || meta.is_signer;
      u.writable = u.writable || meta.is_writable;
    }
  }
  if (uses.size() > kMaxAccountKeys) {
    return invalid(fmt::format("{} accounts, at most {}", uses.size(), kMaxAccountKeys));
  }
  // The payer is the first writable signer: it was met first.
  std::stable_sort(uses.begin(), uses.end(), [](const KeyUse& a, const KeyUse& b) { return group(a) < group(b); });

  Message m;
  m.recent_blockhash = recent_blockhash;
  // The group sizes give the header: 2 writable signers, 1 read-only signer, 3 writable and 2
  // read-only others make it 3, 1, 2.
  size_t counts[4] = {};
  for (const auto& u : uses) ++counts[group(u)];
  // The header holds the signer count in one byte, where 256 would be stored as 0.
  if (counts[0] + counts[1] > 255) return invalid(fmt::format("{} signers, at most 255", counts[0] + counts[1]));
  m.header.num_required_signatures = static_cast<uint8_t>(counts[0] + counts[1]);
  m.header.num_readonly_signed = static_cast<uint8_t>(counts[1]);
  // 256 keys all read-only and unsigned is impossible: the payer signs.
  m.header.num_readonly_unsigned = static_cast<uint8_t>(counts[3]);
  m.account_keys.reserve(uses.size());
  // Sorting moved the entries, so the map is rewritten from first-met places to final ones before
  // the instructions look up their indexes.
  for (size_t i = 0; i < uses.size(); ++i) {
    m.account_keys.push_back(uses[i].key);
    where[uses[i].key] = i;
  }
  m.instructions.reserve(instructions.size());
  for (const auto& ix : instructions) {
    // The limit encode puts on these two lists, applied here so that compile returns no
    // instruction too long to write.
    if (ix.accounts.size() > 0xffff || ix.data.size() > 0xffff) {
      return invalid("an instruction has more than 65535 accounts or data bytes");
    }
    CompiledInstruction ci;
    ci.program_id_index = static_cast<uint8_t>(where.at(ix.program_id));
    ci.accounts.reserve(ix.accounts.size());
    for (const auto& meta : ix.accounts) ci.accounts.push_back(static_cast<uint8_t>(where.at(meta.pubkey)));
    ci.data = ix.data;
    m.instructions.push_back(std::move(ci));
  }
  return m;
}

base::Result<base::Bytes> Message::encode() const {
  base::Bytes out;
  out.reserve(3 + 3 + account_keys.size() * PublicKey::kSize + 32 + 3 + instructions.size() * 16);
  out.push_back(header.num_required_signatures);
  out.push_back(header.num_readonly_signed);
  out.push_back(header.num_readonly_unsigned);
  if (auto ok = append_list_length(out, account_keys.size(), "account key"); !ok) return std::unexpected(ok.error());
  for (const auto& k : account_keys) out.insert(out.end(), k.bytes().begin(), k.bytes().end());
  out.insert(out.end(), recent_blockhash.begin(), recent_blockhash.end());
  if (auto ok = append_list_length(out, instructions.size(), "instruction"); !ok) return std::unexpected(ok.error());
  for (const auto& ix : instructions) {
    out.push_back(ix.program_id_index);
    if (auto ok = append_list_length(out, ix.accounts.size(), "instruction account"); !ok) {
      return std::unexpected(ok.error());
    }
    out.insert(out.end(), ix.accounts.begin(), ix.accounts.end());
    if (auto ok = append_list_length(out, ix.data.size(), "instruction data"); !ok) return std::unexpected(ok.error());
    out.insert(out.end(), ix.data.begin(), ix.data.end());
  }
  return out;
}

namespace detail {

base::Result<Message> read_message(WireReader& in) {
  // A legacy message opens with its signer count, whose high bit is clear below 128. A set bit
  // marks a versioned message, so 0x80 is reported as version 0.
  if (in.remaining() > 0 && (in.peek() & 0x80) != 0) {
    return std::unexpected(base::Error(fmt::format("versioned message (version {}) is not supported", in.peek() & 0x7f))
                               .with_kind(Errc::unsupported_version));
  }
  Message m;
  auto header = in.bytes(3, "message header");
  if (!header) return std::unexpected(std::move(header.error()));
  m.header = {(*header)[0], (*header)[1], (*header)[2]};

  auto nkeys = in.count(PublicKey::kSize, "account key");
  if (!nkeys) return std::unexpected(std::move(nkeys.error()));
  if (*nkeys > kMaxAccountKeys) return malformed(fmt::format("{} account keys, at most {}", *nkeys, kMaxAccountKeys));
  m.account_keys.reserve(*nkeys);
  for (uint16_t i = 0; i < *nkeys; ++i) {
    auto key = in.bytes(PublicKey::kSize, "account key");
    if (!key) return std::unexpected(std::move(key.error()));
    m.account_keys.push_back(*PublicKey::from_bytes(*key));
  }
  auto hash = in.bytes(32, "recent blockhash");
  if (!hash) return std::unexpected(std::move(hash.error()));
  std::copy(hash->begin(), hash->end(), m.recent_blockhash.begin());

  // An instruction takes at least three bytes: its program index and two empty lists.
  auto nix = in.count(3, "instruction");
  if (!nix) return std::unexpected(std::move(nix.error()));
  m.instructions.reserve(*nix);
  for (uint16_t i = 0; i < *nix; ++i) {
    CompiledInstruction ci;
    auto program = in.byte("instruction program index");
    if (!program) return std::unexpected(std::move(program.error()));
    ci.program_id_index = *program;
    auto naccounts = in.count(1, "instruction account");
    if (!naccounts) return std::unexpected(std::move(naccounts.error()));
    auto accounts = in.bytes(*naccounts, "instruction accounts");
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    ci.accounts.assign(accounts->begin(), accounts->end());
    auto ndata = in.count(1, "instruction data");
    if (!ndata) return std::unexpected(std::move(ndata.error()));
    auto data = in.bytes(*ndata, "instruction data");
    if (!data) return std::unexpected(std::move(data.error()));
    ci.data.assign(data->begin(), data->end());
    m.instructions.push_back(std::move(ci));
  }

  // What the cluster would refuse is refused here, before anyone signs it.
  const auto& h = m.header;
  size_t nk = m.account_keys.size();
  if (h.num_required_signatures == 0) return malformed("the message requires no signature: it has no fee payer");
  // At least one signer must stay writable, and by the order of the list that is key 0: 2 signers
  // with 2 read-only are refused, 2 with 1 pass.
  if (h.num_readonly_signed >= h.num_required_signatures) {
    return malformed("every signer is read-only: the fee payer must be writable");
  }
  // Signers sit at the front of the list and read-only unsigned keys at its end, so a sum above
  // the key count would make the two overlap.
  if (static_cast<size_t>(h.num_required_signatures) + h.num_readonly_unsigned > nk) {
    return malformed(fmt::format("the header names {} signers and {} read-only accounts, but there are {} keys",
                                 h.num_required_signatures, h.num_readonly_unsigned, nk));
  }
  // Sorting a copy puts equal keys side by side and leaves the order of m.account_keys, which the
  // instruction indexes refer to, untouched.
  std::vector<PublicKey> sorted = m.account_keys;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return malformed("an account key appears twice");
  for (size_t i = 0; i < m.instructions.size(); ++i) {
    const auto& ci = m.instructions[i];
    if (ci.program_id_index >= nk) {
      return malformed(fmt::format("instruction {} names program index {} of {} keys", i, ci.program_id_index, nk));
    }
    if (ci.program_id_index == 0) return malformed(fmt::format("instruction {} names the fee payer as its program", i));
    for (uint8_t a : ci.accounts) {
      if (a >= nk) return malformed(fmt::format("instruction {} names account index {} of {} keys", i, a, nk));
    }
  }
  return m;
}

}  // namespace detail

base::Result<Message> Message::decode(base::ByteView bytes) {
  detail::WireReader in(bytes);
  auto m = detail::read_message(in);
  if (!m) return m;
  if (in.remaining() != 0) return detail::malformed(fmt::format("{} bytes after the message", in.remaining()));
  return m;
}

}  // namespace solana
