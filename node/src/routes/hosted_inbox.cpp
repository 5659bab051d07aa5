/*
 * Upgrades a hosted agent's request to a WebSocket and streams the inbound records addressed to
 * it. The handler checks the upgrade, finds the token, asks the pay gate and subscribes to the
 * shared inbox channel before it answers 101. The task then runs on the open socket, turns the
 * token into an agent id once and filters the published records by it. It asks the session table
 * again before each wait, since the session can end while the stream is open.
 */
#include "routes/hosted_inbox.hpp"

#include "api/access.hpp"
#include "routes/hosted_session.hpp"
#include "api/log.hpp"
#include "routes/mpp_gate.hpp"
#include "api/query.hpp"

namespace api {
namespace {

// Sent as text frames: the 101 has already gone out, so an HTTP status can no longer carry the
// refusal.
constexpr std::string_view kInvalidToken = R"({"error":"invalid token"})";
constexpr std::string_view kSessionExpired = R"({"error":"session expired"})";

// How many times the query names "token" (after percent-decoding the keys).
int token_keys_in_query(std::string_view query) {
  int n = 0;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Without a '=' find gives npos and substr keeps the whole pair, so a bare `token` counts too.
    // In `token=a&%74oken=b` both keys decode to "token" and the result is 2.
    const std::string_view key = pair.substr(0, pair.find('='));
    if (!key.empty() && parse_query(std::string(key) + "=").contains("token")) ++n;
  }
  return n;
}

}  // namespace

boost::asio::awaitable<void> ws_hosted_inbox_task(ApiState state, SharedSubscription<PublishedInbound> sub,
                                                  WsConnection& ws, std::string token) {
  auto& table = *state->hosted_sessions;
  HostedLookupResult first = lookup_hosted_session(table, token, now_secs());
  if (first.state == HostedLookup::absent) {
    co_await ws.send_text(std::string(kInvalidToken));
    co_return;
  }
  if (first.state == HostedLookup::expired) {
    co_await ws.send_text(std::string(kSessionExpired));
    co_return;
  }
  const std::string agent = std::move(first.agent_id);

  for (;;) {
    // Checked before every wait, never during one: a session that ends while
    // the stream is idle is noticed at the next inbox record of any agent.
    if (lookup_hosted_session(table, token, now_secs()).state != HostedLookup::live) {
      // Absent and expired end alike here: the session was live when the stream opened, so a
      // missing one has been removed since.
      co_await ws.send_text(std::string(kSessionExpired));
      co_return;
    }
    auto r = co_await sub->recv();
    if (r.closed) co_return;
    if (!r.item) continue;
    const auto& published = **r.item;
    if (published.record.recipient != agent) continue;
    if (!co_await ws.send_text(published.json)) co_return;
  }
}

boost::asio::awaitable<Response> ws_hosted_inbox_handler(ApiState state, Request req) {
  if (auto bad = check_websocket_upgrade(req)) co_return std::move(*bad);
  // Tested before the header is read, so a doubled query token fails the request even beside a
  // usable header.
  if (token_keys_in_query(req.query) > 1) co_return query_rejection("duplicate field `token`");
  QueryMap query = parse_query(req.query);

  // The header wins; the query is consulted only when this yields nothing.
  std::optional<std::string> token = resolve_hosted_token(req);
  if (!token) {
    if (auto t = query.find("token"); t != query.end()) {
      token = t->second;
      kLog.warn(
          "WS /ws/hosted/inbox: token passed via query param (deprecated). Use Authorization: Bearer header "
          "instead.");
    }
  }
  if (!token) co_return json_error(401, "missing Bearer token");

  // An unknown token is not refused here: the stream reports it once open.
  if (auto agent = hosted_agent_hex(*state->hosted_sessions, *token)) {
    if (auto refused = co_await check_mpp_gate(state, std::move(*agent))) co_return std::move(*refused);
  }

  Response r;
  r.status = 101;
  auto sub = subscribe_shared(*state->inbox_tx, co_await boost::asio::this_coro::executor);
  // The task takes copies of the state, subscription and token, so it does not depend on this
  // closure staying alive; `ws` is a reference and must outlive the task.
  r.upgrade = [state, sub, t = std::move(*token)](WsConnection& ws) { return ws_hosted_inbox_task(state, sub, ws, t); };
  co_return r;
}

}  // namespace api
