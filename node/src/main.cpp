// pellum-node: one agent's node of the Pellum mesh.
#include <csignal>
#include <cstdio>

#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "identity/identity.hpp"

namespace {

inline const base::Logger kLog{"pellum_node"};

base::Status run(int argc, char** argv) {
  base::log::init_from_env();
  // Exits by itself on --help and on a usage error.
  config::Config config = config::Config::parse(argc, argv);
  auto identity = identity::AgentIdentity::load_or_generate(config.keypair_path);
  if (!identity) return std::unexpected(std::move(identity.error()));
  kLog.log(base::LogLevel::info, {{"agent_id", identity->agent_id_hex()}}, "Pellum node starting");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed connection must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto status = run(argc, argv);
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().report().c_str());
    return 1;
  }
  return 0;
}
