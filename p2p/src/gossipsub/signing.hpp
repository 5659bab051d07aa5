// Message signing and strict validation (pubsub StrictSign), and the default
// message id.
#pragma once

#include <string>

#include "base/error.hpp"
#include "p2p/keys.hpp"
#include "p2p/peer_id.hpp"
#include "gossipsub/rpc.hpp"

namespace p2p::gossipsub {

// What is signed: "libp2p-pubsub:" then the Message protobuf without its
// signature and key fields.
std::string signing_bytes(const pb::Message& m);

// Sets m.signature. Our keys are Ed25519, so the key travels inlined in the
// peer id (from) and the key field stays empty.
void sign_message(const Keypair& keypair, pb::Message& m);

// Checks that `from` is a peer id, the seqno has its 8 bytes, and the
// signature verifies with the key named by `from` (inlined, or in the key
// field, which must then match `from`). Returns the author.
base::Result<PeerId> validate_signed(const pb::Message& m);

// The author's peer id bytes followed by the sequence number bytes.
inline std::string message_id(const pb::Message& m) { return m.from() + m.seqno(); }

}  // namespace p2p::gossipsub
