// pellum-node: one agent's node of the Pellum mesh.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "core/run.hpp"
#include "identity/identity.hpp"
#include "p2p/connection_limits.hpp"

namespace {

namespace asio = boost::asio;
inline const base::Logger kLog{"pellum_node"};

// Never returns: the process ends with the node's status once the loop is
// done, without tearing down tasks still pending on the runtime. So no
// destructor runs, and none may be left to write anything: the node's stop
// has written what it held before its loop returned (PellumNode::run).
[[noreturn]] void exit_with(const base::Status& status) {
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().report().c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::_Exit(0);
}

[[noreturn]] void run(int argc, char** argv) {
  base::log::init_from_env();
  // Exits by itself on --help and on a usage error.
  config::Config config = config::Config::parse(argc, argv);
  // Every peer and every API client is a file descriptor: take what the
  // system allows rather than the soft default (the swarm's share of it is
  // set when the swarm is built).
  if (auto fds = p2p::raise_open_file_limit(); !fds)
    kLog.warn("{}; running with {} file descriptors", fds.error().to_string(), p2p::open_file_limit());
  auto identity = identity::AgentIdentity::load_or_generate(config.keypair_path);
  if (!identity) exit_with(std::unexpected(std::move(identity.error())));

  // One worker thread per core. The node loop and the swarm it owns run on
  // a context of their own, served by one of them; the API and outside
  // requests run on the others. The swarm's sockets and timers so complete
  // on the thread that waited for them: on a strand of one shared pool each
  // packet's handler went from the thread that polled the sockets through
  // the pool's queue to the strand, and every such hand-off woke an idle
  // worker (a futex wake and a context switch), several per record.
  // PELLUM_WORKER_THREADS sets another count; with one, the node and the API
  // share that thread.
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  if (const char* t = std::getenv("PELLUM_WORKER_THREADS"); t && std::atoi(t) > 0) n = static_cast<unsigned>(std::atoi(t));
  asio::io_context pool;
  // Only the node's thread runs this context, so work it posts to itself
  // stays on that thread's own queue instead of waking another.
  std::optional<asio::io_context> own;
  asio::io_context& node_io = n > 1 ? own.emplace(1) : pool;
  // The pool has nothing to do until the API server starts.
  auto pool_work = asio::make_work_guard(pool);
  base::Status result;
  asio::co_spawn(node_io, node::run_from_parts(std::move(config), std::move(*identity), pool.get_executor()),
                 [&](std::exception_ptr e, base::Status st) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       result = base::fail(ex.what());
                     } catch (...) {
                       result = base::fail("the node loop ended with an unknown exception");
                     }
                   } else {
                     result = std::move(st);
                   }
                   pool.stop();
                   node_io.stop();
                 });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&] { pool.run(); });
  node_io.run();
  pool.stop();
  for (auto& t : threads) t.join();
  exit_with(result);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed connection must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  run(argc, argv);
}
