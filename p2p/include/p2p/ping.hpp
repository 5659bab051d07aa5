// Ping: liveness and round-trip time of each connection ("/ipfs/ping/1.0.0").
//
// On every connection we open one ping stream (never more, as the protocol
// asks) and every `interval` send 32 random bytes, expecting them echoed
// within `timeout`; each round comes out as a PingEvent with the round-trip
// time or the failure. We echo the remote's pings on at most two inbound
// streams per connection. Ping streams do not keep a connection open.
//
//   auto ping = std::make_shared<p2p::Ping>(p2p::PingConfig{}, sink);
//   swarm.add_handler(ping);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "p2p/error.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/swarm.hpp"

namespace p2p {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr size_t kPingPayloadSize = 32;

struct PingConfig {
  std::chrono::milliseconds interval{15'000};
  std::chrono::milliseconds timeout{20'000};
};

struct PingEvent {
  PeerId peer;
  ConnectionId connection;
  // The round-trip time, or why the round failed (kind "timeout",
  // "unsupported_protocol", or the stream's error).
  base::Result<std::chrono::steady_clock::duration> result;
};

class Ping : public ProtocolHandler, public std::enable_shared_from_this<Ping> {
 public:
  Ping(PingConfig config, EventSink<PingEvent> sink);

  std::vector<std::string> protocols() const override;
  void on_registered(Swarm& swarm) override;
  void on_connection_established(const ConnectionPtr& conn) override;
  void on_connection_closed(const ConnectionPtr& conn) override;
  void on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) override;
  bool inbound_streams_keep_alive() const override { return false; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace p2p
