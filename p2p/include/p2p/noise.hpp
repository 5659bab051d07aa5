// Noise: the libp2p secure channel "/noise" (Noise_XX_25519_ChaChaPoly_SHA256).
//
// A NoiseConfig is our side of every handshake: a fresh X25519 static key
// signed with the libp2p identity key ("noise-libp2p-static-key:" followed
// by the static public key), made once at start-up. The handshake proves
// the remote's identity key in the same way; the session that results is a
// Stream of 2-byte big-endian length-prefixed ChaCha20-Poly1305 messages.
//
//   auto config = p2p::NoiseConfig::create(keypair);
//   auto session = co_await p2p::noise_handshake_outbound(std::move(tcp), *config, expected_peer);
//   (*session)->remote_peer();
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/error.hpp"
#include "p2p/keys.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/stream.hpp"

namespace p2p {

class NoiseConfig {
 public:
  // Fails only when no static key can be made or signed.
  static base::Result<NoiseConfig> create(const Keypair& identity);

  const PeerId& local_peer() const;

  struct Data;
  const Data& data() const { return *data_; }

 private:
  explicit NoiseConfig(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

class NoiseSession : public Stream {
 public:
  // Largest plaintext of one transport message (65535 minus the 16-byte tag).
  static constexpr size_t kMaxPlaintext = 65535 - 16;

  struct Impl;
  explicit NoiseSession(std::unique_ptr<Impl> impl);
  ~NoiseSession() override;

  const PeerId& remote_peer() const;
  const PublicKey& remote_public_key() const;

  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override;
  asio::awaitable<base::Status> write_all_parts(std::span<const std::span<const uint8_t>> parts) override;
  asio::awaitable<base::Status> close_write() override;
  void reset() override;

 private:
  std::unique_ptr<Impl> impl_;
};

// We dialled (Noise initiator). A remote whose identity is not `expected`
// fails with kind "peer_mismatch".
asio::awaitable<base::Result<std::unique_ptr<NoiseSession>>> noise_handshake_outbound(
    std::unique_ptr<Stream> inner, const NoiseConfig& config, std::optional<PeerId> expected = std::nullopt);
// The remote dialled us (Noise responder).
asio::awaitable<base::Result<std::unique_ptr<NoiseSession>>> noise_handshake_inbound(std::unique_ptr<Stream> inner,
                                                                                     const NoiseConfig& config);

namespace noise {

// The prefix of the data the identity key signs, before the static key.
inline constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";

// The NoiseHandshakePayload protobuf (fields 1, 2 and 4; others skipped).
struct HandshakePayload {
  base::Bytes identity_key;  // a `PublicKey` protobuf
  base::Bytes identity_sig;
  std::optional<base::Bytes> extensions;  // NoiseExtensions, kept undecoded
};
base::Bytes encode_payload(const HandshakePayload& payload);
base::Result<HandshakePayload> decode_payload(base::ByteView bytes);

// Checks the payload against the static key the handshake delivered and
// returns the remote's identity key.
base::Result<PublicKey> verify_payload(base::ByteView payload, base::ByteView remote_static);

}  // namespace noise

}  // namespace p2p
