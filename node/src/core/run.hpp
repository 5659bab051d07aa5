// The node's start-up proper, apart from the command-line entry: builds the
// swarm, dials the bootstrap peers, constructs the node and runs its loop.
//
//   auto status = co_await node::run_from_parts(std::move(config), std::move(identity), pool);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "identity/identity.hpp"

namespace node {

// Runs on the executor that will own the swarm (one that runs its handlers
// one at a time: a context of one thread, or a strand); the API and the
// node's outside requests run on `pool`. Returns with an error from the swarm
// or the API address check, or with success after a SIGTERM or SIGINT once
// the envelope log is written.
boost::asio::awaitable<base::Status> run_from_parts(config::Config config, identity::AgentIdentity identity,
                                                    boost::asio::any_io_executor pool);

}  // namespace node
