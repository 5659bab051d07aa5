/*
 * Brings a node up from its configuration and identity and runs it to its end. The log folder
 * lock, the services and the swarm are set up in that order, and a failure in one of them ends
 * start-up with its error; a relay listen or bootstrap dial that fails is only logged. The node
 * then takes over configuration, identity, peers and services, and is given two callbacks: one
 * starts the API server on the pool, the other asks for the current slot over RPC.
 */
#include "core/run.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/server.hpp"
#include "routes/routes.hpp"

#include "base/log.hpp"
#include "core/log_dir_lock.hpp"
#include "core/node.hpp"
#include "core/node_services.hpp"
#include "http/solana_rpc_transport.hpp"
#include "network/build_swarm.hpp"
#include "p2p/connection_limits.hpp"
#include "solana/rpc_client.hpp"

namespace node {

namespace asio = boost::asio;

namespace {

inline const base::Logger kProgramLog{"pellum_node"};

}  // namespace

asio::awaitable<base::Status> run_from_parts(config::Config config, identity::AgentIdentity identity,
                                             asio::any_io_executor pool) {
  auto ex = co_await asio::this_coro::executor;
  kProgramLog.log(base::LogLevel::info, {{"agent_id", identity.agent_id_hex()}}, "Pellum node starting");
  auto bootstrap = config.all_bootstrap_peers();

  // Before anything in the log folder is read or written: one node a folder.
  auto log_dir_lock = LogDirLock::take(config.log_dir.empty() ? std::filesystem::path(".") : config.log_dir);
  if (!log_dir_lock) co_return base::fail(std::move(log_dir_lock.error()));

  // Before anything listens: a damaged task log ends start-up here.
  auto services = open_node_services(config.task_log_path);
  if (!services) co_return base::fail(std::move(services.error()));

  network::SwarmOptions swarm_options{.relay_server = config.relay_server,
                                      .max_inbound_per_ip = config.max_inbound_per_ip};
  // Uses `config` and `identity`, which are moved into the node further down, so the swarm has to
  // be built before that.
  auto swarm = network::build_swarm(ex, identity.libp2p_keypair, config.listen_addr, bootstrap, swarm_options);
  if (!swarm) co_return base::fail(std::move(swarm.error()));

  if (config.relay_addr) {
    if (auto st = (*swarm)->listen_on(*config.relay_addr); st) {
      kProgramLog.info("Listening on relay circuit: {}", config.relay_addr->to_string());
    } else {
      kProgramLog.warn("Failed to listen on relay circuit {}: {}", config.relay_addr->to_string(), st.error().message());
    }
  }
  auto peer_text = (*swarm)->local_peer_id().to_string();
  auto listen_text = config.listen_addr.to_string();
  kProgramLog.log(base::LogLevel::info, {{"peer_id", peer_text}, {"listen", listen_text}},
           "Pellum bootstrap multiaddr: {}/p2p/{}", listen_text, peer_text);
  for (const auto& addr : bootstrap) {
    if (auto r = (*swarm)->dial(p2p::DialOpts::address(addr)); !r) {
      kProgramLog.warn("Failed to dial bootstrap peer {}: {}", addr.to_string(), r.error());
    }
  }

  // The API runs on the pool, not on the loop's executor.
  PellumNode node(pool, std::move(config), std::move(identity), std::move(bootstrap), std::move(*services));
  // The API's connections live in the descriptors the swarm leaves over;
  // a few stay for files (logs, state, sockets of outbound calls).
  api::ServerLimits api_limits;
  const size_t fds = p2p::open_file_limit();
  // `min` keeps the unsigned subtraction from wrapping when the budget exceeds the limit; the
  // reserve is then 0.
  const size_t api_reserve = fds - std::min(fds, p2p::socket_budget(fds));
  // Half of the reserve goes to the API, but no fewer than 16 connections: a reserve of 20 gives
  // 10, which is raised to 16. `clamp` needs the upper bound to be at least 16 too.
  api_limits.max_connections = std::clamp<size_t>(api_reserve / 2, 16, api::kDefaultMaxConnections);
  node.set_api_server(
      [pool, api_limits](api::ApiState state, asio::ip::tcp::endpoint addr, std::vector<std::string> cors) {
        asio::co_spawn(pool, api::serve(std::move(state), addr, std::move(cors), api::route_table(), api_limits),
                       asio::detached);
      });
  // The URL is read from the node because `config` has been moved from by now.
  auto rpc = std::make_shared<solana::RpcClient>(
      std::make_shared<http::SolanaRpcTransport>(std::make_shared<const http::Client>(ex), node.config().rpc_url));
  node.set_slot_poll([rpc]() { return rpc->get_slot(); });
  // The swarm is only lent to the node and stays owned by this coroutine, which waits here until
  // the run ends. Locals are destroyed in reverse order, so the node goes before the swarm, and
  // `log_dir_lock` outlives both.
  co_return co_await node.run(**swarm);
}

}  // namespace node
