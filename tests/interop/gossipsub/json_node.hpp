// What the gossipsub test nodes (interop_node.cpp, features_node.cpp) share:
// their answers, a JSON object a line on standard output; the swarm events
// every script waits for; the dial and mesh commands; and the run itself,
// commands from standard input until it ends, a command says so or the
// node's lifetime is over.
//
//   gossip_node::run(io, *swarm, *gossip, std::chrono::seconds(120),
//                    [&](json& cmd, const std::string& line) { ...; return true; });
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "../command_lines.hpp"
#include "p2p/gossipsub_handler.hpp"
#include "p2p/swarm.hpp"

namespace gossip_node {

using json = nlohmann::json;

// One answer line, flushed at once: the script waits for it.
inline void out(const json& j) {
  std::string line = j.dump();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Prints the swarm events the scripts wait for: "listening" (with the
// address ending in our /p2p/ id), "connected", and "disconnected" once the
// last connection to a peer closed. Whether `e` was one of them.
inline bool print_connection_event(const p2p::SwarmEvent& e, const p2p::Swarm& swarm) {
  using namespace p2p;
  if (auto* l = std::get_if<NewListenAddr>(&e)) {
    out({{"event", "listening"},
         {"addr", l->address.with(Component::p2p(swarm.local_peer_id())).to_string()},
         {"peer", swarm.local_peer_id().to_string()}});
  } else if (auto* c = std::get_if<ConnectionEstablished>(&e)) {
    out({{"event", "connected"}, {"peer", c->peer_id.to_string()}});
  } else if (auto* c = std::get_if<ConnectionClosed>(&e)) {
    if (c->num_established == 0) out({{"event", "disconnected"}, {"peer", c->peer_id.to_string()}});
  } else {
    return false;
  }
  return true;
}

// {"cmd":"dial","addr":"..."}: an address that does not parse, or a dial the
// swarm refuses at once, is answered "dial_error".
inline void dial(p2p::Swarm& swarm, json& cmd) {
  auto addr = p2p::Multiaddr::parse(cmd["addr"].get<std::string>());
  if (!addr) {
    out({{"event", "dial_error"}, {"error", addr.error().to_string()}});
  } else if (auto d = swarm.dial(p2p::DialOpts::address(*addr)); !d) {
    out({{"event", "dial_error"}, {"error", d.error().message}});
  }
}

// {"cmd":"mesh","topic":"t"} -> {"event":"mesh","topic":"t","peers":[...]}
inline void mesh(p2p::gossipsub::Gossipsub& gossip, json& cmd) {
  std::string topic = cmd["topic"];
  json peers = json::array();
  for (const auto& p : gossip.router().mesh_peers(topic)) peers.push_back(p.to_string());
  out({{"event", "mesh"}, {"topic", topic}, {"peers", peers}});
}

// A command (a JSON object with "cmd") and its line; false ends the run. A
// json::exception (a field missing or of the wrong type) is answered
// "bad_command".
using CommandFn = std::function<bool(json& cmd, const std::string& line)>;

// Runs `io` with the node's commands until `on_command` returns false or
// standard input ends, or until `lifetime` has passed, whatever happens
// ("lifetime over" on standard error); gossip and swarm are shut down then.
// A line that is not a command is answered "bad_command".
inline void run(boost::asio::io_context& io, p2p::Swarm& swarm, p2p::gossipsub::Gossipsub& gossip,
                std::chrono::seconds lifetime, CommandFn on_command) {
  boost::asio::steady_timer timer(io, lifetime);
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    std::fprintf(stderr, "lifetime over\n");
    gossip.shutdown();
    swarm.shutdown();
    io.stop();
  });

  interop::read_command_lines(
      io,
      [&](const std::string& line) {
        json cmd = json::parse(line, nullptr, false);
        if (cmd.is_discarded() || !cmd.contains("cmd")) {
          out({{"event", "bad_command"}, {"line", line}});
          return true;
        }
        try {
          return on_command(cmd, line);
        } catch (const json::exception& e) {
          out({{"event", "bad_command"}, {"line", line}, {"error", e.what()}});
        }
        return true;
      },
      [&] {
        gossip.shutdown();
        swarm.shutdown();
        timer.cancel();
        io.stop();
      });
  io.run();
}

}  // namespace gossip_node
