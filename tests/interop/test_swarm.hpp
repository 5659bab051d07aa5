// The swarm of an interop peer program: a swarm on `io` whose events nobody
// reads, and that resolves no DNS name (a test dials only the addresses its
// namespaces hold, never a public name server). When the swarm cannot be
// made, the program's script reads why on the "FAILED <error>" line.
//
//   auto swarm = interop::make_test_swarm(io, SwarmConfig{});
//   if (!swarm) return 1;
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>

#include "command_lines.hpp"
#include "p2p/swarm.hpp"

namespace interop {

inline std::unique_ptr<p2p::Swarm> make_test_swarm(boost::asio::io_context& io, p2p::SwarmConfig config,
                                                   p2p::Keypair keypair = p2p::Keypair::generate()) {
  config.resolver.name_servers.clear();
  auto swarm = p2p::Swarm::create(io.get_executor(), std::move(keypair), std::move(config),
                                  [](p2p::SwarmEvent) -> boost::asio::awaitable<void> { co_return; });
  if (!swarm) {
    say("FAILED " + swarm.error().to_string());
    return nullptr;
  }
  return std::move(*swarm);
}

}  // namespace interop
