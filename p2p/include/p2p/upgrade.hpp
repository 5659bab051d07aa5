// The connection upgrade: raw TCP socket -> Noise XX -> Yamux.
//
// Both ends negotiate "/noise" with multistream-select, run the Noise XX
// handshake (which authenticates the remote's libp2p identity key), then
// negotiate "/yamux/1.0.0" inside the encrypted channel. The result is a
// MuxedConnection. The whole upgrade is bounded by `options.timeout`, and its
// first step (the security protocol agreed) by `options.first_step_timeout`
// when set: a peer that stalls is cut off and the call fails with kind
// "timeout". An `UpgradeProgress` given in the options tells how far the
// upgrade has come and lets its owner cut it off (kind "limit").
//
//   auto noise = p2p::NoiseConfig::create(keypair);              // once, at start-up
//   auto conn = co_await p2p::upgrade_outbound(std::move(tcp), *noise, expected_peer);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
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

// How far an upgrade has come.
enum class UpgradeStep : uint8_t {
  opened,        // no security protocol agreed yet
  securing,      // "/noise" agreed, the handshake under way
  multiplexing,  // the remote authenticated, the muxer being negotiated
};

// A watch on one upgrade, shared by the upgrade and its owner (a listener
// choosing which of its upgrades to give up when strangers hold them all).
// Used on the upgrade's executor only.
class UpgradeProgress {
 public:
  UpgradeStep step() const { return step_; }
  // Whether the upgrade is still under way (and so can be cut off).
  bool running() const { return target_ != nullptr; }
  // Ends the upgrade now: its stream is reset, and the upgrade fails with
  // kind "limit". Nothing happens once the upgrade is over.
  void cut_off() {
    if (!target_) return;
    cut_ = true;
    target_->reset();
  }
  bool was_cut_off() const { return cut_; }

  // Called by the upgrade itself: it runs over `raw`, it has reached `step`,
  // it is over (before `raw` can go).
  void begin(Stream* raw) { target_ = raw; }
  void reached(UpgradeStep step) { step_ = step; }
  void end() { target_ = nullptr; }

 private:
  Stream* target_ = nullptr;
  UpgradeStep step_ = UpgradeStep::opened;
  bool cut_ = false;
};

struct UpgradeOptions {
  // Bound on the whole upgrade, from the first multistream byte to the Yamux session.
  std::chrono::milliseconds timeout{10'000};
  // The multiplexer's bounds for the connection made.
  YamuxConfig yamux{};
  // Bound on the first step, the security protocol agreed, when not zero
  // (and shorter than `timeout`): a remote that connects and says nothing
  // we can use is let go long before the whole upgrade's time is up.
  std::chrono::milliseconds first_step_timeout{0};
  // Told of each step; lets its owner cut the upgrade off.
  std::shared_ptr<UpgradeProgress> progress{};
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
