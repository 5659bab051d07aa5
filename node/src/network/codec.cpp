/*
 * Moves each bilateral message as one length-prefixed frame, with a separate size limit for
 * reading requests and responses.
 */
#include "network/codec.hpp"

#include "network/framing.hpp"

namespace network {

asio::awaitable<base::Result<base::Bytes>> PellumCodec::read_request(std::string_view, p2p::Stream& s) {
  co_return co_await read_framed(s, kMaxRequestBytes);
}

asio::awaitable<base::Result<base::Bytes>> PellumCodec::read_response(std::string_view, p2p::Stream& s) {
  // A length equal to the limit passes; one more fails as invalid_data.
  co_return co_await read_framed(s, kMaxResponseBytes);
}

asio::awaitable<base::Status> PellumCodec::write_request(std::string_view, p2p::Stream& s, const base::Bytes& request) {
  co_return co_await write_framed(s, request);
}

asio::awaitable<base::Status> PellumCodec::write_response(std::string_view, p2p::Stream& s,
                                                          const base::Bytes& response) {
  // An empty response still sends four zero bytes, which read_response returns as an empty body.
  co_return co_await write_framed(s, response);
}

}  // namespace network
