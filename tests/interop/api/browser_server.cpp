// An API server for the browser test: the real router and streams, a read
// route, and a fake node loop that raises one event every 50 ms.
//
//   browser_server <allowed origin>   -> prints "PORT <n>" once listening
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "api/access.hpp"
#include "api/router.hpp"
#include "api/server.hpp"
#include "api/state.hpp"
#include "routes/routes.hpp"

namespace asio = boost::asio;

namespace {

asio::awaitable<api::Response> get_read(api::ApiState state, api::Request req) {
  if (auto refused = api::require_read_or_master_access(state, req)) co_return *refused;
  co_return api::json_response(200, R"({"ok":true})");
}

asio::awaitable<void> fake_loop(api::ApiState state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint64_t slot = 1;; ++slot) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
    state.send_event(api::EnvelopeEvent{std::string(64, 'a'), "Propose", slot});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: browser_server <allowed origin>\n");
    return 2;
  }
  asio::io_context io;
  api::ApiStateOptions o;
  o.config = std::make_shared<const config::Config>(
      config::Config{.api_secret = "master-secret", .api_read_keys = {"reader-key"}});
  auto parts = api::ApiState::create(io.get_executor(), std::move(o));
  auto routes = api::route_table();
  routes.push_back({"GET", "/test/read", api::Tier::read, get_read});
  auto router = api::build_router(parts.state, {argv[1]}, std::move(routes));
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << "PORT " << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(io, api::serve_on(std::move(acceptor), router), asio::detached);
  asio::co_spawn(io, fake_loop(parts.state), asio::detached);
  // Ends when the driving script closes our standard input (or dies).
  std::thread([&io] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    io.stop();
  }).detach();
  io.run();
  return 0;
}
