// A behaviour that votes to keep every connection, as the node's gossip does,
// for the interop peers that run without gossip.
#pragma once

#include <string>
#include <vector>

#include "p2p/swarm.hpp"

namespace interop {

class KeepAlive : public p2p::ProtocolHandler {
 public:
  std::vector<std::string> protocols() const override { return {}; }
  void on_inbound_stream(const p2p::ConnectionPtr&, p2p::NegotiatedStream) override {}
  bool keep_alive(const p2p::ConnectionPtr&) const override { return true; }
};

}  // namespace interop
