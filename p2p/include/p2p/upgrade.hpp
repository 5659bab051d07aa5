// The connection upgrade: raw TCP socket -> Noise XX -> Yamux.
//
// Both ends negotiate "/noise" with multistream-select, run the Noise XX
// handshake (which authenticates the remote's libp2p identity key), then
// negotiate "/yamux/1.0.0" inside the encrypted channel. The result is a
// MuxedConnection. The whole upgrade is bounded by `options.timeout`: a peer
// that stalls is cut off and the call fails with kind "timeout".
//
//   auto noise = p2p::NoiseConfig::create(keypair);              // once, at start-up
//   auto conn = co_await p2p::upgrade_outbound(std::move(tcp), *noise, expected_peer);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "p2p/connection.hpp"
#include "p2p/error.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/stream.hpp"
#include "p2p/yamux.hpp"

namespace p2p {

class NoiseConfig;
class TcpStream;

// Protocol ids offered during the upgrade.
inline constexpr std::string_view kNoiseProtocol = "/noise";
inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";

struct UpgradeOptions {
  // Bound on the whole upgrade, from the first multistream byte to the Yamux session.
  std::chrono::milliseconds timeout{10'000};
  // The multiplexer's bounds for the connection made.
  YamuxConfig yamux{};
};

// We dialled: we are the Noise initiator and the Yamux client. When
// `expected` is set, a remote with another peer id fails the upgrade.
asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> upgrade_outbound(
    std::unique_ptr<TcpStream> socket, const NoiseConfig& noise, std::optional<PeerId> expected,
    UpgradeOptions options = {});

// The remote dialled us: Noise responder and Yamux server.
asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> upgrade_inbound(
    std::unique_ptr<TcpStream> socket, const NoiseConfig& noise, UpgradeOptions options = {});

// The same over any byte stream (in-memory pipes in tests, relayed streams);
// the addresses are given instead of read from a socket.
asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> upgrade_stream(
    std::unique_ptr<Stream> raw, ConnectionDirection direction, const NoiseConfig& noise,
    std::optional<PeerId> expected, Multiaddr local_addr, Multiaddr remote_addr,
    UpgradeOptions options = {});

}  // namespace p2p
