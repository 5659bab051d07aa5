// "/ws/events" and "/ws/inbox": one-way streams of the node's events and of
// every envelope that reaches its inbox.
#include "routes/handlers.hpp"

namespace api {
namespace {

// A client sees what is raised from the switch of protocols on (the handler
// subscribed), with no history.
template <class Subscription>
asio::awaitable<void> pump(std::shared_ptr<Subscription> sub, WsConnection& ws) {
  for (;;) {
    auto r = co_await sub->recv();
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

asio::awaitable<void> ws_events_task(SharedSubscription<PublishedEvent> sub, WsConnection& ws) {
  co_await pump(std::move(sub), ws);
}

asio::awaitable<void> ws_inbox_task(SharedSubscription<PublishedInbound> sub, WsConnection& ws) {
  co_await pump(std::move(sub), ws);
}

asio::awaitable<Response> ws_events_handler(ApiState state, Request) {
  Response r;
  r.status = 101;
  auto sub = subscribe_shared(*state->event_tx, co_await asio::this_coro::executor);
  r.upgrade = [sub](WsConnection& ws) { return ws_events_task(sub, ws); };
  co_return r;
}

asio::awaitable<Response> ws_inbox_handler(ApiState state, Request) {
  Response r;
  r.status = 101;
  auto sub = subscribe_shared(*state->inbox_tx, co_await asio::this_coro::executor);
  r.upgrade = [sub](WsConnection& ws) { return ws_inbox_task(sub, ws); };
  co_return r;
}

}  // namespace api
