/*
 * Converts message ids between the canonical form, author bytes followed by eight sequence number
 * bytes, and the two other forms peers may use. Going outwards, id_in_form rebuilds a canonical id
 * in a requested form. Coming inwards, readings lists the candidates for the caller to look up,
 * resolving author texts through the AuthorTexts table, while canonical_of settles on one answer
 * and decodes the text itself. Both inward paths share the same key protobuf and decimal parsers,
 * so they agree on what counts as well formed.
 */
#include "gossipsub/message_ids.hpp"

#include <charconv>
#include <limits>

#include "base/base58.hpp"
#include "p2p/keys.hpp"
#include "p2p/peer_id.hpp"

namespace p2p::gossipsub {

namespace {

// The lengths of a peer id's base58 text: sha2-256 multihashes (RSA and
// ECDSA keys), inlined Ed25519 keys, inlined Secp256k1 keys.
constexpr std::array<size_t, 3> kPeerIdTextLengths = {46, 52, 53};
// The decimal digits of the largest sequence number.
constexpr size_t kMaxSeqnoDigits = std::numeric_limits<uint64_t>::digits10 + 1;
// An inlined key's multihash header: the identity code and the length.
constexpr uint8_t kIdentityCode = 0x00;
constexpr size_t kIdentityHeader = 2;
// The first byte of a `PublicKey` protobuf: field 1 (its type), a varint.
constexpr char kKeyProtobufTag = 0x08;

// Big-endian, filled from the last byte back: 258 becomes six zero bytes, then 1, then 2.
std::string seqno_bytes(uint64_t seq) {
  std::string out(kSeqnoSize, '\0');
  for (size_t i = kSeqnoSize; i-- > 0; seq >>= 8) out[i] = static_cast<char>(seq & 0xff);
  return out;
}

// Needs at least kSeqnoSize bytes: on a shorter view the subtraction wraps and substr throws.
// id_in_form checks the length first.
uint64_t seqno_value(std::string_view canonical) {
  uint64_t seq = 0;
  for (unsigned char c : canonical.substr(canonical.size() - kSeqnoSize)) seq = (seq << 8) | c;
  return seq;
}

// The sequence number written in decimal as rust-libp2p writes it: no sign,
// no leading zero, within 64 bits.
std::optional<uint64_t> decimal_seqno(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxSeqnoDigits) return std::nullopt;
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The length cap alone does not rule out overflow: 18446744073709551616 has 20 digits too, and
  // from_chars reports it out of range. The end check refuses trailing characters, as in "12a".
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Parses everything before the last eight bytes as a public key, derives the peer id from it and
// puts those eight bytes back behind it. The cheap tag test spares most other ids the parse.
std::optional<std::string> key_bytes_reading(std::string_view id) {
  if (id.size() <= kSeqnoSize || id[0] != kKeyProtobufTag) return std::nullopt;
  auto key = PublicKey::from_protobuf(base::as_bytes(id.substr(0, id.size() - kSeqnoSize)));
  if (!key) return std::nullopt;
  const PeerId author = PeerId::from_public_key(*key);
  std::string out(author.to_bytes().begin(), author.to_bytes().end());
  out.append(id.substr(id.size() - kSeqnoSize));
  return out;
}

}  // namespace

std::string_view name_of(IdForm form) {
  switch (form) {
    case IdForm::author_bytes:
      return "author bytes and sequence number";
    case IdForm::key_bytes:
      return "key protobuf and sequence number";
    case IdForm::author_text:
      return "author text and decimal sequence number";
  }
  return "unknown";
}

void AuthorTexts::add(std::string_view author) {
  auto [it, fresh] = by_author_.try_emplace(std::string(author));
  if (fresh) {
    it->second.text = base::base58::encode(base::as_bytes(author));
    by_text_.emplace(it->second.text, &it->first);
  }
  ++it->second.refs;
}

void AuthorTexts::remove(std::string_view author) {
  auto it = by_author_.find(std::string(author));
  if (it == by_author_.end()) return;
  if (--it->second.refs > 0) return;
  // Must go before the by_author_ entry, because the key in by_text_ is a view of that entry's
  // text.
  by_text_.erase(it->second.text);
  by_author_.erase(it);
}

// The pointer is to a key of by_author_, so it holds only until the author's last count is
// removed.
const std::string* AuthorTexts::author_of_text(std::string_view text) const {
  auto it = by_text_.find(text);
  return it == by_text_.end() ? nullptr : it->second;
}

std::optional<std::string> id_in_form(std::string_view canonical, std::string_view key, IdForm form) {
  // Leaves at least one author byte, which the author[0] test below relies on.
  if (canonical.size() <= kSeqnoSize) return std::nullopt;
  std::string_view author = author_of(canonical);
  switch (form) {
    case IdForm::author_bytes:
      return std::string(canonical);
    case IdForm::key_bytes: {
      // An inlined key is the peer id's digest; any other travels in the key field.
      std::string out;
      if (static_cast<uint8_t>(author[0]) == kIdentityCode && author.size() > kIdentityHeader) {
        out = author.substr(kIdentityHeader);
      } else if (!key.empty()) {
        out = key;
      } else {
        return std::nullopt;
      }
      out.append(canonical.substr(author.size()));
      return out;
    }
    case IdForm::author_text:
      return base::base58::encode(base::as_bytes(author)) + std::to_string(seqno_value(canonical));
  }
  return std::nullopt;
}

std::vector<IdReading> readings(std::string_view id, const AuthorTexts& authors) {
  std::vector<IdReading> out;
  out.push_back({std::string(id), IdForm::author_bytes});
  if (auto k = key_bytes_reading(id)) out.push_back({std::move(*k), IdForm::key_bytes});
  for (size_t len : kPeerIdTextLengths) {
    // The lengths ascend, so once no digit can follow the text, the longer ones cannot fit either.
    if (id.size() <= len) break;
    auto seq = decimal_seqno(id.substr(len));
    if (!seq) continue;
    if (const std::string* author = authors.author_of_text(id.substr(0, len))) {
      out.push_back({*author + seqno_bytes(*seq), IdForm::author_text});
    }
  }
  return out;
}

std::string canonical_of(std::string_view id) {
  if (auto k = key_bytes_reading(id)) return std::move(*k);
  for (size_t len : kPeerIdTextLengths) {
    if (id.size() <= len) break;
    auto seq = decimal_seqno(id.substr(len));
    if (!seq) continue;
    auto bytes = base::base58::decode(id.substr(0, len));
    // Text that decodes but is no peer id is passed over, and a longer split may still match.
    if (!bytes || !PeerId::from_bytes(*bytes)) continue;
    return std::string(bytes->begin(), bytes->end()) + seqno_bytes(*seq);
  }
  return std::string(id);
}

}  // namespace p2p::gossipsub
