// Kademlia peers of ours in one process, over loopback TCP, on one io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/kademlia.hpp"
#include "swarm/swarm_fixture.hpp"

namespace p2p::testing {

struct KadNode {
  KadNode(asio::io_context& io, kad::KademliaConfig config = quiet(), const std::string& listen = "/ip4/127.0.0.1/tcp/0") {
    auto sw = Swarm::create(io.get_executor(), Keypair::generate(), NodeOptions().swarm,
                            [](SwarmEvent) -> asio::awaitable<void> { co_return; });
    if (!sw) throw std::runtime_error(sw.error().report());
    swarm = std::move(*sw);
    kad = std::make_shared<kad::Kademlia>(config, [this](kad::KademliaEvent e) -> asio::awaitable<void> {
      events.push_back(std::move(e));
      co_return;
    });
    // As the node does: what identify learns of a DHT server goes into the table.
    identify = std::make_shared<Identify>(IdentifyConfig{}, [this](IdentifyEvent e) -> asio::awaitable<void> {
      if (auto* got = std::get_if<IdentifyReceived>(&e)) {
        ++identified;
        const auto& protos = got->info.protocols;
        if (std::find(protos.begin(), protos.end(), kad::kProtocol) != protos.end())
          for (const auto& a : got->info.listen_addrs) kad->add_address(got->peer_id, a);
      }
      co_return;
    });
    swarm->add_handler(kad);
    swarm->add_handler(identify);
    auto id = swarm->listen_on(*Multiaddr::parse(listen));
    if (!id) throw std::runtime_error(id.error().report());
    run_until(io, [&] { return !swarm->listen_addresses().empty(); });
    addr = swarm->listen_addresses().front();
  }
  ~KadNode() {
    kad->shutdown();
    swarm->shutdown();
  }

  // No walks of its own: tests decide when the network is explored.
  static kad::KademliaConfig quiet() {
    kad::KademliaConfig c;
    c.bootstrap_interval = std::chrono::milliseconds(0);
    c.request_timeout = std::chrono::milliseconds(3000);
    return c;
  }

  const PeerId& peer() const { return swarm->local_peer_id(); }

  std::unique_ptr<Swarm> swarm;
  std::shared_ptr<kad::Kademlia> kad;
  std::shared_ptr<Identify> identify;
  Multiaddr addr;
  std::deque<kad::KademliaEvent> events;
  // Identify answers received.
  size_t identified = 0;
};

// Runs `task` to its end on `io` (or gives up after `timeout`).
template <class T>
std::optional<T> run_task(asio::io_context& io, asio::awaitable<T> task,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(
      io,
      [](asio::awaitable<T> t, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
        out->emplace(co_await std::move(t));
      }(std::move(task), out),
      asio::detached);
  run_until(io, [&] { return out->has_value(); }, timeout);
  return std::move(*out);
}

}  // namespace p2p::testing
