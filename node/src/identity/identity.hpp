// AgentIdentity: the node's one Ed25519 key, in the forms the node needs.
//
// The key file holds the 32-byte RFC 8032 seed and nothing else. From it come
// the signing key for envelopes, the agent id (the 32-byte public key) and the
// libp2p keypair of the same key, so the peer id other nodes see on the
// transport and the agent id in every envelope name one key.
//
//   auto id = identity::AgentIdentity::load_or_generate(cfg.keypair_path);
//   if (!id) return base::fail(std::move(id.error()));
//   id->peer_id();                    // 12D3KooW...
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "p2p/keys.hpp"
#include "p2p/peer_id.hpp"
#include "protocol/ed25519.hpp"

namespace identity {

inline constexpr size_t kKeyFileSize = 32;

struct AgentIdentity {
  protocol::ed25519::SigningKey signing_key;
  protocol::ed25519::VerifyingKey verifying_key;
  std::array<uint8_t, 32> agent_id;
  p2p::Keypair libp2p_keypair;

  static AgentIdentity from_signing_key(const protocol::ed25519::SigningKey& key);
  // The identity a key file holding `seed` gives.
  static AgentIdentity from_seed(const protocol::ed25519::Seed& seed);

  // Reads a key file: exactly 32 bytes, else "invalid key file: expected 32 bytes".
  static base::Result<AgentIdentity> load(const std::filesystem::path& path);
  // Writes the seed to a new file (mode 0600) and syncs it and its directory.
  // Never replaces an existing file; a dangling symbolic link gets its target
  // created. A partly written file is removed again.
  static base::Status save(const AgentIdentity& identity, const std::filesystem::path& path);
  // Loads the key file; only when the path does not exist (a dangling link
  // included) generates a new identity and saves it. Any other failure to look
  // at the path is an error: a key must never be replaced by accident.
  static base::Result<AgentIdentity> load_or_generate(const std::filesystem::path& path);

  p2p::PeerId peer_id() const { return p2p::PeerId::from_public_key(libp2p_keypair.public_key()); }
  // 64 lowercase hex digits.
  std::string agent_id_hex() const;
};

// A path as a quoted string with escapes: "dir/\"odd\" name".
std::string quoted(const std::filesystem::path& path);

}  // namespace identity
