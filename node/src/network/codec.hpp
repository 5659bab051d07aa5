// PellumCodec: how the request-response framework reads and writes the
// bilateral protocol "/pellum/bilateral/1.0.0".
//
// Requests and responses are byte strings, each one frame of its own stream
// (network::read_framed / write_framed: a 32-bit little-endian length, then
// the body). Readers refuse requests over 65536 bytes and responses over 64
// before reading the body; writers enforce nothing. The protocol argument
// is ignored, and errors go back to the framework unchanged.
//
//   auto rr = std::make_shared<p2p::RequestResponse>(std::make_shared<network::PellumCodec>(),
//                                                    {std::string(network::kBilateralProtocolId)}, cfg, sink);
#pragma once

#include <string_view>

#include "p2p/request_response.hpp"

namespace network {

namespace asio = boost::asio;

inline constexpr std::string_view kBilateralProtocolId = "/pellum/bilateral/1.0.0";

class PellumCodec final : public p2p::RequestResponseCodec {
 public:
  asio::awaitable<base::Result<base::Bytes>> read_request(std::string_view protocol, p2p::Stream& s) override;
  asio::awaitable<base::Result<base::Bytes>> read_response(std::string_view protocol, p2p::Stream& s) override;
  asio::awaitable<base::Status> write_request(std::string_view protocol, p2p::Stream& s,
                                              const base::Bytes& request) override;
  asio::awaitable<base::Status> write_response(std::string_view protocol, p2p::Stream& s,
                                               const base::Bytes& response) override;
};

}  // namespace network
