// A local API state with a fake node loop behind its queues, for route tests.
//
// The fake loop takes every send request off the outbound queue, keeps it
// for the test to inspect, and answers as the test says: confirm, fail with
// a text, drop the reply, or never answer. Handlers run on the harness's
// io_context until they answer.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "routes/routes.hpp"
#include "api/state.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"

namespace api_test {

// The master secret the tests configure.
inline const std::string kSecret = "s3cret";

namespace asio = boost::asio;

enum class LoopMode { confirm, fail, drop, hold };

struct Queued {
  protocol::MsgType msg_type;
  api::AgentId recipient;
  protocol::ConversationId conversation_id;
  base::Bytes payload;
};

// The row of the route table whose handler is `handler`; a route of its
// own, open, for a handler the table does not name.
inline api::Route route_of(api::Handler handler) {
  for (const auto& r : api::route_table()) {
    if (r.handler == handler) return r;
  }
  return api::Route{"", "", api::Tier::open, handler};
}

// The handler's route as the router runs it.
inline asio::awaitable<api::Response> routed(api::Handler handler, api::ApiState state, api::Request req) {
  co_return co_await api::run_route(route_of(handler), std::move(state), std::move(req));
}

struct ApiHarness {
  asio::io_context io;
  api::ApiStateParts parts;
  LoopMode mode = LoopMode::confirm;
  std::string fail_text = "no known peer_id for agent x";
  std::uint64_t next_nonce = 1;
  std::vector<Queued> queued;
  std::deque<api::OneShotSender<api::OutboundReply>> held;
  bool loop_running = false;

  explicit ApiHarness(api::ApiStateOptions options = {})
      : parts(api::ApiState::create(io.get_executor(), std::move(options))) {}

  const api::ApiState& state() const { return parts.state; }

  // Starts the fake node loop on the outbound queue.
  void start_loop() {
    loop_running = true;
    asio::co_spawn(io, loop(), asio::detached);
  }
  // Drops the outbound queue's receiving end, as a stopped node loop does.
  void stop_loop() { parts.outbound_rx.close(); }

  asio::awaitable<void> loop() {
    for (;;) {
      auto req = co_await parts.outbound_rx.receive();
      if (!req) co_return;
      queued.push_back({req->msg_type, req->recipient, req->conversation_id, req->payload});
      switch (mode) {
        case LoopMode::confirm:
          req->reply.send(api::SentConfirmation{next_nonce++, std::string(64, 'c')});
          break;
        case LoopMode::fail:
          req->reply.send(std::unexpected(base::Error(fail_text)));
          break;
        case LoopMode::drop:
          break;  // the reply sender goes away unanswered
        case LoopMode::hold:
          held.push_back(std::move(req->reply));
          break;
      }
    }
  }

  // Runs the handler until it answers; nullopt when it is still waiting once
  // nothing else is ready to run and the blocking pool has nothing on its
  // way back (waiting at most 5 s for the pool). A handler of the route
  // table runs as the router runs its route: what the route reads first,
  // its tier's check, then the handler.
  std::optional<api::Response> try_call(api::Handler handler, api::Request req) {
    auto out = std::make_shared<std::optional<api::Response>>();
    const api::Route route = route_of(handler);
    asio::co_spawn(
        io,
        [](api::Route rt, api::ApiState s, api::Request r,
           std::shared_ptr<std::optional<api::Response>> o) -> asio::awaitable<void> {
          *o = co_await api::run_route(rt, std::move(s), std::move(r));
        }(route, parts.state, std::move(req), out),
        asio::detached);
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 100000 && !*out; ++i) {
      if (io.poll_one() != 0) continue;
      // The pool posts a result before it counts its function done, so the
      // last result may have come in since the poll above: one more look.
      if (parts.state->blocking->pending() == 0) {
        if (io.poll_one() != 0) continue;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      io.run_one_for(std::chrono::milliseconds(10));
    }
    return *out;
  }

  // Runs whatever is ready.
  void poll() {
    io.restart();
    for (int i = 0; i < 100000; ++i) {
      if (io.poll_one() == 0) break;
    }
  }

  api::Response call(api::Handler handler, api::Request req) {
    auto r = try_call(handler, std::move(req));
    if (!r) {
      ADD_FAILURE() << "handler did not answer";
      return api::Response{};
    }
    return std::move(*r);
  }
};

// One side of a WebSocket that keeps what the stream sends.
struct FakeWs : api::WsConnection {
  std::vector<std::string> frames;
  bool broken = false;  // the client went away: every send fails
  asio::awaitable<bool> send_text(std::string text) override {
    if (broken) co_return false;
    frames.push_back(std::move(text));
    co_return true;
  }
};

// Runs a stream's connection task on the harness; `done` turns true when it ends.
inline std::shared_ptr<bool> start_stream(ApiHarness& h, const api::Response& upgrade, FakeWs& ws) {
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(
      h.io,
      [](api::UpgradeTask task, FakeWs& w, std::shared_ptr<bool> d) -> asio::awaitable<void> {
        co_await task(w);
        *d = true;
      }(upgrade.upgrade, ws, done),
      asio::detached);
  h.poll();
  return done;
}

inline api::Request ws_get(std::string path, std::string query = {}) {
  api::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  r.headers = {{"Connection", "Upgrade"},
               {"Upgrade", "websocket"},
               {"Sec-WebSocket-Version", "13"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  return r;
}

inline api::Request json_post(std::string path, std::string body, std::optional<std::string> token = std::nullopt) {
  api::Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.headers.push_back({"Content-Type", "application/json"});
  if (token) r.headers.push_back({"Authorization", "Bearer " + *token});
  r.body = std::move(body);
  return r;
}

inline api::Request get(std::string path, std::optional<std::string> token = std::nullopt) {
  api::Request r;
  r.method = "GET";
  r.path = std::move(path);
  if (token) r.headers.push_back({"Authorization", "Bearer " + *token});
  return r;
}

inline std::string b64(std::string_view text) { return base::base64::encode(base::as_bytes(text)); }

// Options whose configuration is `config`, e.g. with_config({.api_secret = "s"}).
inline api::ApiStateOptions with_config(config::Config config) {
  api::ApiStateOptions o;
  o.config = std::make_shared<const config::Config>(std::move(config));
  return o;
}

inline api::ApiStateOptions with_secret(std::string secret) { return with_config({.api_secret = std::move(secret)}); }

// One way the node loop answers a queued send, and what the route then says.
struct LoopAnswer {
  LoopMode mode;
  bool stopped;  // the loop is gone before the request comes
  unsigned status;
  std::string body;
};

// The answers that every route waiting on the loop's reply passes on: the
// loop's refusal, a reply it drops (`dropped_body`: what the route says to
// that), and a loop that has stopped.
inline std::vector<LoopAnswer> loop_refusals(std::string dropped_body) {
  return {
      {LoopMode::fail, false, 500, R"({"error":"no known peer_id for agent x"})"},
      {LoopMode::drop, false, 500, std::move(dropped_body)},
      {LoopMode::confirm, true, 503, R"({"error":"node loop unavailable"})"},
  };
}

// Calls the route once an answer, each on a fresh harness (with the tests'
// secret) whose loop answers so, and checks the route's status and body;
// `then`, when given, checks more of the same harness.
inline void expect_loop_answers(const std::vector<LoopAnswer>& answers,
                                const std::function<api::Response(ApiHarness&)>& call,
                                const std::function<void(ApiHarness&, const LoopAnswer&)>& then = {}) {
  for (const auto& a : answers) {
    SCOPED_TRACE(a.body);
    ApiHarness h(with_secret(kSecret));
    h.mode = a.mode;
    if (a.stopped) h.stop_loop();
    else h.start_loop();
    api::Response r = call(h);
    EXPECT_EQ(r.status, a.status);
    EXPECT_EQ(r.body, a.body);
    if (then) then(h, a);
  }
}

}  // namespace api_test
