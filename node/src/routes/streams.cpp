// "/ws/events" and "/ws/inbox": one-way streams of the node's events and of
// every envelope that reaches its inbox.
#include "routes/handlers.hpp"

namespace api {
namespace {

template <class Item>
asio::awaitable<void> pump(std::shared_ptr<BroadcastQueue<Item>> queue, WsConnection& ws) {
  // Subscribed only now, after the handshake: a client sees what is raised
  // from here on, with no history.
  auto sub = queue->subscribe(co_await asio::this_coro::executor);
  queue.reset();
  for (;;) {
    auto r = co_await sub.recv();
    if (r.closed) co_return;
    if (!r.item) continue;  // fell behind: the lost records are skipped
    bool sent = co_await ws.send_text((*r.item)->json);
    if (!sent) co_return;
  }
}

}  // namespace

std::optional<Response> read_stream_upgrade(const ApiState&, const Request& req) {
  if (auto bad = check_websocket_upgrade(req)) return bad;
  return refuse_foreign_origin(req);
}

asio::awaitable<void> ws_events_task(ApiState state, WsConnection& ws) {
  co_await pump(state->event_tx, ws);
}

asio::awaitable<void> ws_inbox_task(ApiState state, WsConnection& ws) {
  co_await pump(state->inbox_tx, ws);
}

asio::awaitable<Response> ws_events_handler(ApiState state, Request) {
  Response r;
  r.status = 101;
  r.upgrade = [state](WsConnection& ws) { return ws_events_task(state, ws); };
  co_return r;
}

asio::awaitable<Response> ws_inbox_handler(ApiState state, Request) {
  Response r;
  r.status = 101;
  r.upgrade = [state](WsConnection& ws) { return ws_inbox_task(state, ws); };
  co_return r;
}

}  // namespace api
