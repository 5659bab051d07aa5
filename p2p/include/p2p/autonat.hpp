// AutoNAT v1 ("/libp2p/autonat/1.0.0"): learning whether we can be reached
// from the Internet, and helping peers learn the same.
//
// Client: a first probe `boot_delay` after start, then one every
// `retry_interval` while the status is unsure and every `refresh_interval`
// once it is confirmed. A probe asks one connected peer (over a direct
// connection, not one asked within `throttle_server_period`) to dial our
// candidate addresses: our listen addresses, and the address peers observe
// us at (identify) with our listening ports. An answer that it reached one
// says public at that address, one that every dial failed says private;
// refusals and timeouts say nothing. A status flips only once the evidence
// against it has worn its confidence down to zero, so one odd answer does not
// turn a confirmed status; each change comes out as AutonatStatusChanged.
//
// Server: a peer's DIAL is answered by dialling back only at the IP address
// its connection comes from (each address it names keeps its transport and
// port, its IP is replaced), on connections of our own that are closed at
// once, so we can never be made to dial a third party. Requests over relayed
// connections are refused (the asker's IP is not known there), and so are
// requests beyond `throttle_clients_global_max` at a time or
// `throttle_clients_peer_max` per peer within `throttle_clients_period`.
// With `only_global_ips`, only global addresses are probed and dialled back.
//
//   auto autonat = std::make_shared<p2p::Autonat>(p2p::AutonatConfig{}, identify, sink);
//   swarm.add_handler(autonat);
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "p2p/error.hpp"
#include "p2p/identify.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/swarm.hpp"

namespace p2p {

inline constexpr std::string_view kAutonatProtocol = "/libp2p/autonat/1.0.0";

// The DIAL_RESPONSE status codes.
enum class AutonatResponseStatus { Ok = 0, DialError = 100, DialRefused = 101, BadRequest = 200, InternalError = 300 };
// "OK", "E_DIAL_ERROR", ...
std::string_view response_status_name(AutonatResponseStatus status);

// What we know of our own reachability.
struct NatStatus {
  enum class Kind { Unknown, Public, Private };
  Kind kind = Kind::Unknown;
  Multiaddr address;  // the address a peer reached, when public (else empty)

  static NatStatus unknown() { return {}; }
  static NatStatus public_at(Multiaddr addr) { return {Kind::Public, std::move(addr)}; }
  static NatStatus private_() { return {Kind::Private, {}}; }

  // "Unknown", "Private", "Public(/ip4/1.2.3.4/tcp/4001)".
  std::string to_string() const;
  bool operator==(const NatStatus&) const = default;
};

struct AutonatConfig {
  // Bound on one probe, ours or a peer's (dial-backs included).
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds boot_delay{15'000};
  std::chrono::milliseconds refresh_interval{900'000};
  std::chrono::milliseconds retry_interval{90'000};
  // A peer we asked is not asked again for this long.
  std::chrono::milliseconds throttle_server_period{90'000};
  // Agreeing answers needed (beyond the first) before a status counts as confirmed.
  unsigned confidence_max = 3;
  // Addresses of one DIAL that we dial back.
  size_t max_peer_addresses = 16;
  size_t throttle_clients_global_max = 30;
  size_t throttle_clients_peer_max = 3;
  std::chrono::milliseconds throttle_clients_period{1'000};
  bool only_global_ips = true;
  // Ask the peers we are connected to (the only servers we have).
  bool use_connected = true;
};

struct AutonatStatusChanged {
  NatStatus old_status;
  NatStatus new_status;
};

// One probe of ours ended. `result` is the address the server reached, or
// why not: kind "dial_error" (it could not reach us), "refused", "no_server",
// "no_addresses", "timeout", "bad_response", or the stream's error.
struct AutonatOutboundProbe {
  std::optional<PeerId> server;
  base::Result<Multiaddr> result;
};

// One peer's DIAL answered. `result` is the address we reached it at, or
// why not: kind "refused", "bad_request" or "dial_error".
struct AutonatInboundProbe {
  PeerId client;
  base::Result<Multiaddr> result;
};

using AutonatEvent = std::variant<AutonatStatusChanged, AutonatOutboundProbe, AutonatInboundProbe>;

class Autonat : public ProtocolHandler, public std::enable_shared_from_this<Autonat> {
 public:
  // `identify` (may be null) tells the addresses peers observe us at.
  Autonat(AutonatConfig config, std::shared_ptr<Identify> identify, EventSink<AutonatEvent> sink);

  std::vector<std::string> protocols() const override;
  void on_registered(Swarm& swarm) override;
  void on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) override;

  NatStatus status() const;
  // Agreeing answers since the status was last set.
  unsigned confidence() const;
  // Addresses our next probe would ask about.
  std::vector<Multiaddr> candidate_addresses() const;
  // Runs a probe now (beside the scheduled ones).
  void probe_now();
  // Stops the probe timer; also done by the destructor.
  void shutdown();
  ~Autonat() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace p2p

template <>
struct fmt::formatter<p2p::NatStatus> : fmt::formatter<std::string_view> {
  auto format(const p2p::NatStatus& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.to_string(), ctx);
  }
};
