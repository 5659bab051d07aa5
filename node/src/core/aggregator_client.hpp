// The node's requests to the reputation aggregator that need no answer:
// the record push and the hosting heartbeat.
//
// Every record the node makes goes, one POST each, to
// "{base}/ingest/envelope" with the bearer secret when one is set; the
// answer's status is not looked at. In hosting mode a heartbeat announces
// the node as a host to "{base}/hosting/register" every minute, signed with
// the agent key ("X-Signature": the Ed25519 signature of the body, in hex)
// and carrying the bearer secret too. Every request here has a time limit,
// so a receiver that never answers ties up nothing for long.
//
//   pushes->send(record_push_request(base, secret, aggregator_record::beacon(...)), log_failure);
//   co_spawn(ex, run_hosting_heartbeat(std::move(heartbeat), client), detached);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/client.hpp"
#include "protocol/ed25519.hpp"

namespace node {

inline constexpr std::chrono::milliseconds kAggregatorTimeout{10000};
inline constexpr std::chrono::milliseconds kHeartbeatInterval{60000};

// "{base without its trailing "/"}{path}": a base with a path keeps it.
std::string aggregator_endpoint(std::string_view base, std::string_view path);

// The "X-Signature" value: the signature of `bytes` as 128 lowercase hex digits.
std::string signature_header(const protocol::ed25519::SigningKey& key, base::ByteView bytes);

// The POST of one record (JSON text) to "/ingest/envelope".
http::Request record_push_request(std::string_view base, const std::optional<std::string>& secret,
                                  std::string record);

struct HostingHeartbeat {
  std::string base;  // the aggregator URL the node kept
  std::optional<std::string> secret;
  std::string node_id;  // the agent id in hex
  std::string name;
  std::string api_url;  // "" when the node has no public API URL
  uint32_t fee_bps = 0;
  std::shared_ptr<const protocol::ed25519::SigningKey> key;
  std::chrono::milliseconds interval = kHeartbeatInterval;  // from the end of one attempt to the next
  std::chrono::milliseconds timeout = kAggregatorTimeout;
};

// {"api_url","fee_bps","name","node_id"} as compact JSON; an error when a
// text is not UTF-8.
base::Result<std::string> heartbeat_body(const HostingHeartbeat& heartbeat);

// The signed POST of `body` to "/hosting/register" (no content type).
http::Request heartbeat_request(const HostingHeartbeat& heartbeat, std::string body);

// The heartbeat task: a POST at once, then one every interval, whatever the
// answers. Ends only when the body cannot be serialised (logged as an error).
boost::asio::awaitable<void> run_hosting_heartbeat(HostingHeartbeat heartbeat,
                                                   std::shared_ptr<const http::Client> client);

}  // namespace node
