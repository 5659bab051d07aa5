// The node's start-up proper, apart from the command-line entry: builds the
// swarm, dials the bootstrap peers, constructs the node and runs its loop.
//
//   auto status = co_await node::run_from_parts(std::move(config), std::move(identity));
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "identity/identity.hpp"

namespace node {

// Runs on the executor that will own the swarm (a strand). Returns with an
// error from the swarm or the API address check, or with success after a
// SIGTERM or SIGINT once the envelope log is written.
boost::asio::awaitable<base::Status> run_from_parts(config::Config config, identity::AgentIdentity identity);

}  // namespace node
