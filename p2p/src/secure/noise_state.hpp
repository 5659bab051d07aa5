// The Noise protocol framework pieces of Noise_XX_25519_ChaChaPoly_SHA256:
// CipherState, SymmetricState and the XX HandshakeState, pure (no I/O), so
// they can be tested against fixed vectors and fed arbitrary bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace p2p::noise {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMaxMessageSize = 65535;
inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";

using Key = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;

// An X25519 key pair.
struct DhKeypair {
  Key private_key{};
  Key public_key{};
  static base::Result<DhKeypair> generate();
  static base::Result<DhKeypair> from_private(const Key& private_key);
};
// X25519(private, public); fails for a low-order remote point (all-zero result).
base::Result<Key> dh(const Key& private_key, std::span<const uint8_t> public_key);

Hash sha256(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
Hash hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
// Noise HKDF with two outputs.
std::pair<Hash, Hash> hkdf2(std::span<const uint8_t> chaining_key, std::span<const uint8_t> ikm);

// ChaCha20-Poly1305 with the Noise nonce (32 zero bits, 64-bit little-endian counter).
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;

  void initialize_key(const Key& key);
  bool has_key() const { return has_key_; }
  uint64_t nonce() const { return n_; }

  // Appends ciphertext and tag of `plaintext` to `out`.
  base::Status encrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext, base::Bytes& out);
  // Appends the plaintext of `ciphertext` (tag included) to `out`; a bad tag
  // is an error and leaves the nonce unused.
  base::Status decrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext, base::Bytes& out);
  // The same into a buffer of exactly the result's size (plaintext + tag,
  // ciphertext - tag), so a hot path reuses its buffers without clearing them.
  base::Status encrypt_into(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext, std::span<uint8_t> out);
  // One message whose plaintext is `parts` one after another, encrypted
  // straight from them (no copy into one buffer first); `out` holds their
  // total size plus the tag.
  base::Status encrypt_parts_into(std::span<const uint8_t> ad, std::span<const std::span<const uint8_t>> parts,
                                  std::span<uint8_t> out);
  base::Status decrypt_into(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext, std::span<uint8_t> out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  bool has_key_ = false;
  uint64_t n_ = 0;
};

class SymmetricState {
 public:
  SymmetricState();
  void mix_key(std::span<const uint8_t> ikm);
  void mix_hash(std::span<const uint8_t> data);
  base::Status encrypt_and_hash(std::span<const uint8_t> plaintext, base::Bytes& out);
  base::Status decrypt_and_hash(std::span<const uint8_t> ciphertext, base::Bytes& out);
  std::pair<CipherState, CipherState> split() const;
  const Hash& handshake_hash() const { return h_; }
  bool has_key() const { return cipher_.has_key(); }

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cipher_;
};

// The XX handshake:
//   -> e
//   <- e, ee, s, es
//   -> s, se
// The initiator writes, reads, writes; the responder reads, writes, reads.
class XXHandshake {
 public:
  // `ephemeral` is for fixed test vectors; normally a fresh key is made.
  XXHandshake(bool initiator, DhKeypair local_static, std::optional<DhKeypair> ephemeral = std::nullopt);

  bool initiator() const { return initiator_; }
  // True when the next step is ours to write.
  bool my_turn() const;
  bool complete() const { return step_ == 3; }

  // The next handshake message, carrying `payload`.
  base::Result<base::Bytes> write_message(std::span<const uint8_t> payload);
  // Takes the remote's next message and returns its payload.
  base::Result<base::Bytes> read_message(std::span<const uint8_t> message);

  // Once complete: the remote's static key, and (send, receive) cipher states.
  const std::optional<Key>& remote_static() const { return rs_; }
  const Key& local_static_public() const { return s_.public_key; }
  std::pair<CipherState, CipherState> split() const;
  const Hash& handshake_hash() const { return sym_.handshake_hash(); }

 private:
  bool initiator_;
  int step_ = 0;  // messages processed
  SymmetricState sym_;
  DhKeypair s_;
  std::optional<DhKeypair> e_;
  std::optional<Key> re_;
  std::optional<Key> rs_;
};

}  // namespace p2p::noise
