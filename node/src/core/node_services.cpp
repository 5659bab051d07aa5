/*
 * Opens the optional task log at start-up and sorts the outcomes: a corrupt log becomes an error
 * for the caller, while any other open failure still returns a successful result.
 */
#include "core/node_services.hpp"

#include "core/node_log.hpp"
#include "services/task_log.hpp"

namespace node {

base::Result<NodeServices> open_node_services(const std::optional<std::filesystem::path>& task_log_path) {
  NodeServices out;
  if (task_log_path) {
    auto log = services::TaskLog::open(*task_log_path);
    if (log) {
      out.task_log = std::move(*log);
    } else if (log.error().kind() == services::TaskLogErrc::corrupt) {
      return base::fail("task log at " + task_log_path->string() +
                            " is damaged; it was left as it is (repair it or move it aside)",
                        std::move(log.error()));
    } else {
      // task_log stays null here, so whoever uses the result must check the pointer.
      kLog.warn("Failed to open task log at {}: {}", task_log_path->string(), log.error().message());
    }
  }
  return out;
}

}  // namespace node
