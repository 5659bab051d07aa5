// NodeServices: the agent services' objects that the node hands to the API
// state, opened once at start-up from the configuration.
//
//   auto services = node::open_node_services(config.task_log_path);
//   if (!services) co_return base::fail(std::move(services.error()));   // a damaged task log
//   PellumNode node(ex, std::move(config), identity, bootstrap, std::move(*services));
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace services {
class TaskLog;
}  // namespace services

namespace node {

struct NodeServices {
  std::shared_ptr<services::TaskLog> task_log;  // none: no path, or it could not be opened
};

// Opens the task log when a path is given. One that cannot be opened (a
// missing directory, no permission, a lock held elsewhere) is logged and the
// node runs without it; a file that is not a sound database stops start-up
// with an error instead, so that nothing is built on top of it and the
// operator can repair it.
base::Result<NodeServices> open_node_services(const std::optional<std::filesystem::path>& task_log_path);

}  // namespace node
