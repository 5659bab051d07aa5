// Message ids in the forms other libp2p implementations give them.
//
// gossipsub leaves the message id to each implementation, and the common
// defaults differ, though each is made of the author and the sequence
// number of a signed message:
//   author_bytes  the author's peer id bytes, then the 8 sequence number
//                 bytes: ours, and go-libp2p's default;
//   key_bytes     the author's `PublicKey` protobuf, then the 8 sequence
//                 number bytes: js-libp2p's default (for a key inlined in
//                 the peer id, that is the peer id without its 2-byte
//                 multihash header);
//   author_text   the author's base58 peer id text, then the sequence number
//                 in decimal digits: rust-libp2p's default.
// The router keys everything by the author_bytes form (the canonical id)
// and reads an id in any form back into it, so that a peer of another
// implementation is neither asked for what we hold, nor refused what it asks
// for, nor charged for a promise it kept, over the name it gives a message.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace p2p::gossipsub {

enum class IdForm : uint8_t { author_bytes, key_bytes, author_text };
inline constexpr std::array<IdForm, 3> kIdForms = {IdForm::author_bytes, IdForm::key_bytes, IdForm::author_text};
std::string_view name_of(IdForm form);

// The sequence number's bytes at the end of a canonical id.
inline constexpr size_t kSeqnoSize = 8;

// The author's peer id bytes of a canonical id.
inline std::string_view author_of(std::string_view canonical) {
  return canonical.substr(0, canonical.size() - std::min(canonical.size(), kSeqnoSize));
}

// The base58 texts of the authors of the messages we have seen, counted by
// their seen entries: each entry of the seen cache holds one count on its
// author, so the table holds no more authors than the seen cache holds ids
// and lets each go with its author's last message. It lets an author_text id
// be read back with one lookup instead of a base58 decode.
class AuthorTexts {
 public:
  void add(std::string_view author);
  void remove(std::string_view author);
  // The author bytes whose text is `text`, when one of its messages is seen.
  const std::string* author_of_text(std::string_view text) const;
  size_t size() const { return by_author_.size(); }

 private:
  struct Entry {
    std::string text;
    size_t refs = 0;
  };
  std::unordered_map<std::string, Entry> by_author_;
  // Views of the entries above (their nodes stay where they are).
  std::unordered_map<std::string_view, const std::string*> by_text_;
};

// `canonical` (a message's author bytes and sequence number) in `form`.
// `key` is the message's key field, needed for key_bytes only when the
// author's key is not inlined in its peer id. Nullopt when it cannot be made.
std::optional<std::string> id_in_form(std::string_view canonical, std::string_view key, IdForm form);

// One canonical id that a peer's id may name, with the form it is in.
struct IdReading {
  std::string canonical;
  IdForm form;
};

// The canonical ids `id` may stand for: itself first (author_bytes), then
// its key_bytes reading and its author_text readings, of authors in
// `authors` only (an author of whom we have seen nothing has no message we
// hold). No decoding beyond a key protobuf's; at most a few entries.
std::vector<IdReading> readings(std::string_view id, const AuthorTexts& authors);

// The canonical id of the message a peer names `id`, for an id that names
// nothing we hold: read in the form its shape says (key_bytes for a key
// protobuf, author_text for a peer id text and decimal digits, decoding the
// text), else `id` itself.
std::string canonical_of(std::string_view id);

}  // namespace p2p::gossipsub
