// POST "/topics/{slug}/broadcast": a BROADCAST under the node's identity on a
// named topic; the node loop publishes it on "/pellum/v1/t/<slug>" and stays
// subscribed there.
//
//   POST /topics/weather/broadcast {"title":"storm","tags":["alert"]}
//   -> 200 {"nonce":9,"payload_hash":"<64 hex>"}
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "api/json_record.hpp"
#include "api/state.hpp"

namespace api {

struct TopicBroadcastRequest {
  std::string title;
  std::vector<std::string> tags;
  std::string format;
  std::optional<std::string> content_url;
  std::optional<std::string> content_type;
  std::optional<std::uint32_t> duration_ms;
  std::optional<std::uint64_t> price_per_epoch_micro;
  std::optional<std::uint64_t> epoch;
};
extern const Record<TopicBroadcastRequest> kTopicBroadcastRequest;

// The format of a broadcast that names none.
std::string default_broadcast_format();

// `slug` is the decoded path segment.
boost::asio::awaitable<Response> topic_broadcast(ApiState state, Request req);

}  // namespace api
