#include "routes/topic_stream.hpp"

#include "api/log.hpp"
#include "api/query.hpp"
#include "routes/topic_name.hpp"
#include "protocol/error.hpp"
#include "protocol/payload.hpp"

namespace api {

// The log form of outside text is the one protocol errors use, so that one
// reader of the logs meets one escaping.
std::string debug_quoted(std::string_view text) { return protocol::debug_quote(text); }

boost::asio::awaitable<void> ws_topics_task(SharedSubscription<PublishedInbound> sub, WsConnection& ws, std::string topic) {
  for (;;) {
    auto r = co_await sub->recv();
    if (r.closed) co_return;
    if (!r.item) continue;  // fell behind: what was missed is gone
    const auto& published = **r.item;
    auto payload = protocol::BroadcastPayload::decode(published.payload);
    if (!payload) {
      kLog.debug("ws_topics: BroadcastPayload decode failed: {}", payload.error().message());
      continue;
    }
    if (payload->topic != topic) continue;
    if (!co_await ws.send_text(published.json)) co_return;
  }
}

std::optional<Response> read_topic_stream(const ApiState&, const Request& req) {
  if (auto bad = check_websocket_upgrade(req)) return bad;
  if (!parse_query(req.query).contains("topic")) return query_rejection("missing field `topic`");
  return refuse_foreign_origin(req);
}

boost::asio::awaitable<Response> ws_topics_handler(ApiState state, Request req) {
  QueryMap query = parse_query(req.query);
  auto topic_it = query.find("topic");
  if (topic_it == query.end()) co_return query_rejection("missing field `topic`");
  auto topic = topic_name_in_force(topic_it->second);
  if (!topic) co_return json_error(400, "invalid topic");

  // Never waits: a busy node loop must not hold up the upgrade. The node
  // treats a topic it already follows as done, so asking again is harmless.
  const bool open = state->sub_topic_tx.is_open();
  if (!state.try_send_sub_topic(*topic)) {
    kLog.warn("sub_topic_tx full, subscription request for {} dropped: {}", protocol::debug_quote(*topic),
              open ? "no available capacity" : "channel closed");
  }

  Response r;
  r.status = 101;
  auto sub = subscribe_shared(*state->topics_tx, co_await boost::asio::this_coro::executor);
  r.upgrade = [sub, name = std::move(*topic)](WsConnection& ws) { return ws_topics_task(sub, ws, name); };
  co_return r;
}

}  // namespace api
