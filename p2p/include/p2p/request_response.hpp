// RequestResponse: one request and one response per stream, over any codec.
//
// `send_request(peer, bytes)` queues a request and returns its id at once; it
// never fails at the call. When no connection to the peer is open it dials
// the peer by id. The answer comes later as an event: the response, or a
// failure (dial failure, timeout, connection closed, unsupported protocol,
// I/O error). Inbound requests come out with a one-shot `ResponseChannel`;
// `send_response` fails without effect when the requester is gone (its
// stream closed, reset or timed out). Each request is bounded by
// `request_timeout` from the call (outbound) or from the stream's arrival
// (inbound). Each connection carries at most `max_concurrent_streams`
// request streams at once: further inbound streams are refused (reset),
// further outbound requests wait for a free stream within their timeout, at
// most `max_waiting_per_peer` of them per peer (more fail at once, with
// TooManyWaiting: a peer that never takes our streams holds a bounded list).
// What inbound requests hold is bounded in bytes over all connections
// (`max_inbound_request_bytes`, shared out per connection).
//
//   auto rr = std::make_shared<p2p::RequestResponse>(codec, {"/pellum/bilateral/1.0.0"}, cfg, sink);
//   swarm.add_handler(rr);
//   auto id = rr->send_request(peer, bytes);
//   ... RequestResponseMessage{peer, InboundRequest{id, request, channel}}:
//   rr->send_response(std::move(channel), response);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/stream.hpp"
#include "p2p/swarm.hpp"

namespace p2p {

// How requests and responses are read and written on a stream. The stream is
// the framework's: it opens, half-closes and drops it around these calls.
class RequestResponseCodec {
 public:
  virtual ~RequestResponseCodec() = default;
  virtual asio::awaitable<base::Result<base::Bytes>> read_request(std::string_view protocol, Stream& s) = 0;
  virtual asio::awaitable<base::Result<base::Bytes>> read_response(std::string_view protocol, Stream& s) = 0;
  virtual asio::awaitable<base::Status> write_request(std::string_view protocol, Stream& s,
                                                      const base::Bytes& request) = 0;
  virtual asio::awaitable<base::Status> write_response(std::string_view protocol, Stream& s,
                                                       const base::Bytes& response) = 0;
};

struct OutboundRequestId {
  uint64_t value = 0;
  friend auto operator<=>(OutboundRequestId, OutboundRequestId) = default;
};
struct InboundRequestId {
  uint64_t value = 0;
  friend auto operator<=>(InboundRequestId, InboundRequestId) = default;
};

enum class OutboundFailureKind { DialFailure, Timeout, ConnectionClosed, UnsupportedProtocols, Io, TooManyWaiting };
enum class InboundFailureKind { Timeout, ConnectionClosed, UnsupportedProtocols, ResponseOmission, Io, TooMuchHeld };

struct OutboundFailure {
  OutboundFailureKind kind;
  std::optional<base::Error> cause;  // for Io and DialFailure
  std::string to_string() const;
};
struct InboundFailure {
  InboundFailureKind kind;
  std::optional<base::Error> cause;  // for Io
  std::string to_string() const;
};

// The way back to the requester of one inbound request. Move-only; dropping
// it unused tells the requester nothing is coming (ResponseOmission).
class ResponseChannel {
 public:
  struct Slot;
  ResponseChannel() = default;
  explicit ResponseChannel(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  ResponseChannel(ResponseChannel&&) noexcept = default;
  ResponseChannel& operator=(ResponseChannel&&) noexcept;
  ResponseChannel(const ResponseChannel&) = delete;
  ResponseChannel& operator=(const ResponseChannel&) = delete;
  ~ResponseChannel();

  // True while the requester still waits for the response.
  bool is_open() const;

 private:
  friend class RequestResponse;
  std::shared_ptr<Slot> slot_;
};

struct InboundRequest {
  InboundRequestId request_id;
  base::Bytes request;
  ResponseChannel channel;
};
struct OutboundResponse {
  OutboundRequestId request_id;
  base::Bytes response;
};

// A request from the remote, or the response to one of ours.
struct RequestResponseMessage {
  PeerId peer;
  ConnectionId connection_id;
  std::variant<InboundRequest, OutboundResponse> message;
};
struct RequestResponseOutboundFailure {
  PeerId peer;
  OutboundRequestId request_id;
  OutboundFailure error;
};
struct RequestResponseInboundFailure {
  PeerId peer;
  ConnectionId connection_id;
  InboundRequestId request_id;
  InboundFailure error;
};
struct RequestResponseResponseSent {
  PeerId peer;
  ConnectionId connection_id;
  InboundRequestId request_id;
};
using RequestResponseEvent = std::variant<RequestResponseMessage, RequestResponseOutboundFailure,
                                          RequestResponseInboundFailure, RequestResponseResponseSent>;

struct RequestResponseConfig {
  std::chrono::milliseconds request_timeout{10'000};
  size_t max_concurrent_streams = 100;
  // Outbound requests waiting for a connection or a free stream, per peer.
  size_t max_waiting_per_peer = 256;
  // Bytes of inbound requests held, over all connections: what their codec
  // has read, from the read until the request is answered or dropped (the
  // application may take a while: many remotes whose answers do not go out
  // would otherwise keep a full request on every stream). While more is
  // held, a connection holding more than its share (this split evenly over
  // the connections, never below `min_inbound_request_share`) has its next
  // read fail (TooMuchHeld, the stream reset); one within its share is never
  // refused for what the others hold.
  size_t max_inbound_request_bytes = 16 * 1024 * 1024;
  size_t min_inbound_request_share = 128 * 1024;
  // Whether we answer requests (announce the protocols) and send them.
  bool inbound = true;
  bool outbound = true;
};

class RequestResponse : public ProtocolHandler, public std::enable_shared_from_this<RequestResponse> {
 public:
  RequestResponse(std::shared_ptr<RequestResponseCodec> codec, std::vector<std::string> protocols,
                  RequestResponseConfig config, EventSink<RequestResponseEvent> sink);
  ~RequestResponse() override;

  // Queues `request` for `peer` (dialling it when not connected).
  OutboundRequestId send_request(const PeerId& peer, base::Bytes request);
  // Hands the response to the stream of `channel`. Fails (giving back the
  // response) when the requester is gone; the failure has no other effect.
  std::expected<void, base::Bytes> send_response(ResponseChannel channel, base::Bytes response);

  bool is_pending_outbound(const PeerId& peer, OutboundRequestId id) const;
  // Request streams open on `conn`, both directions.
  size_t active_streams(ConnectionId conn) const;

  std::vector<std::string> protocols() const override;
  void on_registered(Swarm& swarm) override;
  void on_connection_established(const ConnectionPtr& conn) override;
  void on_connection_closed(const ConnectionPtr& conn) override;
  void on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) override;
  bool keep_alive(const ConnectionPtr& conn) const override;
  void on_dial_failure(const std::optional<PeerId>& peer, const DialError& error) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace p2p

template <>
struct fmt::formatter<p2p::OutboundFailure> : fmt::formatter<std::string_view> {
  auto format(const p2p::OutboundFailure& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<p2p::InboundFailure> : fmt::formatter<std::string_view> {
  auto format(const p2p::InboundFailure& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
