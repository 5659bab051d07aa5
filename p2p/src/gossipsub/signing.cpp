/*
 * Builds the bytes a message signature covers, signs them, and checks signatures on messages
 * received. Signing and checking both go through signing_bytes, so they cover the same bytes; set
 * the message's other fields before signing, since a later change to them breaks the signature.
 */
#include "gossipsub/signing.hpp"

namespace p2p::gossipsub {

namespace {
constexpr std::string_view kSignaturePrefix = "libp2p-pubsub:";
}

std::string signing_bytes(const pb::Message& m) {
  pb::Message body = m;
  body.clear_signature();
  body.clear_key();
  std::string out(kSignaturePrefix);
  // Appends, so the prefix already in `out` stays in front.
  body.AppendToString(&out);
  return out;
}

void sign_message(const Keypair& keypair, pb::Message& m) {
  std::string body = signing_bytes(m);
  auto sig = keypair.sign(base::as_bytes(body));
  m.set_signature(std::string(sig.begin(), sig.end()));
}

base::Result<PeerId> validate_signed(const pb::Message& m) {
  if (!m.has_from()) return base::fail("message without author");
  if (!m.has_seqno() || m.seqno().size() != 8) return base::fail("message without an 8-byte sequence number");
  if (!m.has_signature()) return base::fail("unsigned message");
  auto author = PeerId::from_bytes(base::as_bytes(m.from()));
  if (!author) return base::fail("message author is not a peer id", std::move(author.error()));
  std::optional<PublicKey> key;
  if (m.has_key()) {
    auto k = PublicKey::from_protobuf(base::as_bytes(m.key()));
    if (!k) return base::fail("message key does not decode", std::move(k.error()));
    // Without this match, a sender could sign with its own key and put another peer's id in
    // `from`.
    if (!author->matches(*k)) return base::fail("message key does not match its author");
    key = std::move(*k);
  } else {
    // Empty when the id does not carry the key itself.
    key = author->public_key();
    if (!key) return base::fail("message author's key is neither inlined nor attached");
  }
  std::string body = signing_bytes(m);
  if (auto ok = key->verify(base::as_bytes(body), base::as_bytes(m.signature())); !ok) {
    return base::fail("message signature does not verify", std::move(ok.error()));
  }
  return std::move(*author);
}

}  // namespace p2p::gossipsub
