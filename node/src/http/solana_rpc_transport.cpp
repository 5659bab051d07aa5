/*
 * Posts JSON bodies to one fixed URL through the shared client and reduces each response to its
 * status and body. The URL is parsed at construction, but a bad one is reported only by the calls.
 */
#include "http/solana_rpc_transport.hpp"

#include <fmt/format.h>

namespace http {

namespace asio = boost::asio;

// Parsing reads text_, not the moved-from parameter, so text_ must stay declared before url_.
SolanaRpcTransport::SolanaRpcTransport(std::shared_ptr<const Client> client, std::string url)
    : client_(std::move(client)), text_(std::move(url)), url_(Url::parse(text_)) {}

asio::awaitable<base::Result<solana::RpcReply>> SolanaRpcTransport::post_json(std::string body,
                                                                              std::chrono::milliseconds limit) const {
  if (!url_) co_return base::fail(fmt::format("invalid RPC URL {}", text_), url_.error());
  if (url_->scheme != "http" && url_->scheme != "https") co_return base::fail(fmt::format("unsupported RPC URL {}", text_));
  // A named request: g++ 12 destroys a braced temporary inside co_await twice.
  Request request{.method = Method::post,
                  .url = url_->serialize(),
                  .body = std::move(body),
                  .content_type = std::string(kJson),
                  .timeout = limit,
                  .max_body = kMaxRpcReply};
  auto res = co_await client_->send(std::move(request));
  if (!res) co_return base::fail(std::move(res.error()));
  // An HTTP error status is not a failure here: a 429 reaches the caller with its body.
  co_return solana::RpcReply{res->status, std::move(res->body)};
}

}  // namespace http
