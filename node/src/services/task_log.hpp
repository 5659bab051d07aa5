// TaskLog: the agent application's audit log of the tasks its agent carried
// out, in a local SQLite file ("task_log" table: category, outcome, amount
// in US dollars, duration in minutes, summary, and whether the entry was
// shared).
//
// One connection behind one mutex: every call holds it for its whole
// statement, so calls from concurrent API handlers run one at a time.
// Statements take their values as bound parameters only. The file is opened
// in WAL mode; one that is not a sound SQLite database is refused at open
// (kind `corrupt`) and left exactly as it was, never recreated.
//
//   auto log = services::TaskLog::open("/var/lib/pellum/tasks.db");
//   auto id = (*log)->insert({.category = "trade", .outcome = "ok", .summary = "bought"});
//   auto page = (*log)->list(50, std::nullopt);   // newest first
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

struct sqlite3;

namespace services {

struct NewTaskLogEntry {
  std::string category;
  std::string outcome;
  double amount_usd = 0;
  std::uint32_t duration_min = 0;
  std::string summary;
};

struct TaskLogEntry {
  std::int64_t id = 0;
  std::int64_t timestamp = 0;  // Unix seconds of insertion, by the node's clock
  std::string category;
  std::string outcome;
  double amount_usd = 0;
  std::uint32_t duration_min = 0;
  std::string summary;
  bool shared = false;

  bool operator==(const TaskLogEntry&) const = default;
};

// The kinds of a refused open.
enum class TaskLogErrc {
  corrupt = 1,  // the file is not a sound SQLite database; it is left untouched
  unavailable,  // anything else: a missing directory, no permission, a lock
};
std::string_view name_of(TaskLogErrc kind);
std::error_code make_error_code(TaskLogErrc kind);

class TaskLog {
 public:
  // Opens or creates the database at `path` (a "file:" name is an SQLite
  // URI) and makes sure its table and index exist.
  static base::Result<std::shared_ptr<TaskLog>> open(const std::filesystem::path& path);

  ~TaskLog();
  TaskLog(const TaskLog&) = delete;
  TaskLog& operator=(const TaskLog&) = delete;

  // The new entry's id; ids only grow, also across restarts and deletions.
  base::Result<std::int64_t> insert(const NewTaskLogEntry& entry);
  // At most `limit` entries, newest (highest id) first; with `before_id`
  // only those with a smaller id, so the smallest id of one page asks for
  // the next.
  base::Result<std::vector<TaskLogEntry>> list(std::uint32_t limit, std::optional<std::int64_t> before_id);
  // Whether an entry had that id (marking an entry already shared counts).
  base::Result<bool> mark_shared(std::int64_t id);
  base::Result<bool> remove(std::int64_t id);

  // The server's page size: a list asks for at most this many entries.
  static constexpr std::uint32_t kMaxListLimit = 200;

 private:
  explicit TaskLog(sqlite3* db) : db_(db) {}
  base::Result<bool> change_one(const char* sql, std::int64_t id);

  std::mutex mutex_;
  sqlite3* db_;
};

}  // namespace services

template <>
struct std::is_error_code_enum<services::TaskLogErrc> : std::true_type {};
