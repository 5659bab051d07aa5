/*
 * Keeps the task entries in SQLite and pages through them by id. Opening vets the path and the
 * file's contents before it runs the schema, and only then hands out a TaskLog. Calls on it lock
 * the mutex, prepare a Statement, bind by position and step it, reading the error text, row id or
 * change count before they unlock. Rows read back go through map_row, which rejects a value of an
 * unexpected type.
 */
#include "services/task_log.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string_view>
#include <utility>

#include "base/durable_file.hpp"

namespace services {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// The schema. The index orders by id, which is also insertion order; the
// node's clock may go backwards, ids never do (AUTOINCREMENT).
constexpr const char* kSetup =
    "PRAGMA journal_mode=WAL;\n"
    "             CREATE TABLE IF NOT EXISTS task_log (\n"
    "                 id           INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                 timestamp    INTEGER NOT NULL,\n"
    "                 category     TEXT    NOT NULL,\n"
    "                 outcome      TEXT    NOT NULL,\n"
    "                 amount_usd   REAL    NOT NULL DEFAULT 0,\n"
    "                 duration_min INTEGER NOT NULL DEFAULT 0,\n"
    "                 summary      TEXT    NOT NULL,\n"
    "                 shared       INTEGER NOT NULL DEFAULT 0\n"
    "             );\n"
    "             CREATE INDEX IF NOT EXISTS idx_task_log_ts ON task_log(id DESC);";

constexpr const char* kInsert =
    "INSERT INTO task_log\n"
    "             (timestamp, category, outcome, amount_usd, duration_min, summary, shared)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)";
constexpr const char* kListNewest =
    "SELECT id, timestamp, category, outcome, amount_usd, duration_min, summary, shared\n"
    "                 FROM task_log ORDER BY id DESC LIMIT ?1";
// Pages by id and not by offset, so inserts and deletions between calls shift nothing: with ids 1
// to 5 and limit 2 the pages are 5, 4 and then, before 4, 3, 2.
constexpr const char* kListBefore =
    "SELECT id, timestamp, category, outcome, amount_usd, duration_min, summary, shared\n"
    "                 FROM task_log WHERE id < ?1 ORDER BY id DESC LIMIT ?2";
constexpr const char* kMarkShared = "UPDATE task_log SET shared = 1 WHERE id = ?1";
constexpr const char* kDelete = "DELETE FROM task_log WHERE id = ?1";

// The text belongs to the connection's latest failed call, so take it before another call on db
// replaces it.
base::Error db_error(sqlite3* db) { return base::Error(sqlite3_errmsg(db)); }

// Extended codes carry the primary code in their low byte: SQLITE_CORRUPT_INDEX is 779, and 779 &
// 0xff is 11, SQLITE_CORRUPT.
bool is_corruption(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::int64_t now_secs() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 is recorded as 0.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// One prepared statement, finalised when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return code_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }

  // Binds; a failure is kept and reported by step().
  void bind(int i, std::int64_t v) { keep(sqlite3_bind_int64(stmt_, i, v)); }
  // SQLite turns a NaN into NULL, which the NOT NULL column amount_usd then rejects at step().
  void bind(int i, double v) { keep(sqlite3_bind_double(stmt_, i, v)); }
  void bind(int i, const std::string& v) {
    // The explicit size keeps embedded NUL bytes, and SQLITE_TRANSIENT makes SQLite copy the text,
    // so v may go before step().
    keep(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }

  // SQLITE_ROW, SQLITE_DONE, or an error code.
  int step() {
    if (code_ != SQLITE_OK) return code_;
    return sqlite3_step(stmt_);
  }

 private:
  void keep(int code) {
    // The first error wins, so binds after a failed prepare cannot hide its code.
    if (code_ == SQLITE_OK) code_ = code;
  }
  sqlite3_stmt* stmt_ = nullptr;
  int code_;
};

// Reads one column as an integer of the given range; a value of another
// type (or out of range) fails the whole list rather than serving a row the
// node never wrote.
base::Result<std::int64_t> integer_column(sqlite3_stmt* s, int col, std::int64_t min, std::int64_t max) {
  // Test the type before reading: sqlite3_column_int64 would quietly convert, turning the text
  // "12abc" into 12.
  if (sqlite3_column_type(s, col) != SQLITE_INTEGER)
    return base::fail("Invalid column type at index: " + std::to_string(col) + ", name: " +
                      sqlite3_column_name(s, col));
  const std::int64_t v = sqlite3_column_int64(s, col);
  if (v < min || v > max) return base::fail("Integral value out of range at index " + std::to_string(col) + ": " + std::to_string(v));
  return v;
}

base::Result<std::string> text_column(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) != SQLITE_TEXT)
    return base::fail("Invalid column type at index: " + std::to_string(col) + ", name: " +
                      sqlite3_column_name(s, col));
  // Fetch the text before its size: this call may convert the value, and the byte count must
  // describe the converted form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

base::Result<TaskLogEntry> map_row(sqlite3_stmt* s) {
  constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  TaskLogEntry e;
  auto id = integer_column(s, 0, kI64Min, kI64Max);
  if (!id) return std::unexpected(id.error());
  auto ts = integer_column(s, 1, kI64Min, kI64Max);
  if (!ts) return std::unexpected(ts.error());
  auto category = text_column(s, 2);
  if (!category) return std::unexpected(category.error());
  auto outcome = text_column(s, 3);
  if (!outcome) return std::unexpected(outcome.error());
  const int amount_type = sqlite3_column_type(s, 4);
  if (amount_type != SQLITE_FLOAT && amount_type != SQLITE_INTEGER)
    return base::fail("Invalid column type at index: 4, name: amount_usd");
  // The range makes the cast below lossless: 4294967296 is refused, where the cast would give 0.
  auto duration = integer_column(s, 5, 0, kU32Max);
  if (!duration) return std::unexpected(duration.error());
  auto summary = text_column(s, 6);
  if (!summary) return std::unexpected(summary.error());
  auto shared = integer_column(s, 7, 0, kU32Max);
  if (!shared) return std::unexpected(shared.error());
  e.id = *id;
  e.timestamp = *ts;
  e.category = std::move(*category);
  e.outcome = std::move(*outcome);
  e.amount_usd = sqlite3_column_double(s, 4);
  e.duration_min = static_cast<std::uint32_t>(*duration);
  e.summary = std::move(*summary);
  e.shared = *shared != 0;
  return e;
}

}  // namespace

std::string_view name_of(TaskLogErrc kind) {
  switch (kind) {
    case TaskLogErrc::corrupt:
      return "corrupt";
    case TaskLogErrc::unavailable:
      return "unavailable";
  }
  return "unknown";
}

std::error_code make_error_code(TaskLogErrc kind) {
  // Error codes compare categories by address, so one static object must serve them all.
  static const base::KindCategory<TaskLogErrc> category("task_log", name_of);
  return {static_cast<int>(kind), category};
}

base::Result<std::shared_ptr<TaskLog>> TaskLog::open(const std::filesystem::path& path) {
  using Kind = TaskLogErrc;
  const std::string& name = path.native();
  // SQLite reads the name as a C string and would open whatever path precedes the NUL.
  if (name.find('\0') != std::string::npos) return base::fail(base::Error("path holds a NUL byte").with_kind(Kind::unavailable));
  // The entries are the agent's own: a file the node creates is 0600 (SQLite
  // would make it 0644), and its journal files take the file's mode. A name
  // SQLite reads as a URI or an in-memory database is left to it.
  if (!name.empty() && name != ":memory:" && !name.starts_with("file:")) {
    // O_EXCL leaves an existing file alone, so failure here is normal and goes unreported. SQLite
    // takes the empty file as a new database. Close it before SQLite opens it, because closing any
    // descriptor drops the process's POSIX locks on the file.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, base::kNewFileMode);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own lock on the connection; mutex_ takes its place once the TaskLog
  // exists.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  auto fail = [&](int code) {
    base::Error e = (db ? db_error(db) : base::Error(sqlite3_errstr(code)))
                        .with_kind(is_corruption(code) ? Kind::corrupt : Kind::unavailable);
    // close_v2: a statement of the check may still be open here; the handle
    // is freed once it is finalised instead of being left open for good.
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  };
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_extended_result_codes(db, 1);
  // Set before the check, so that the check too waits for another process's lock.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);

  // Check the whole file before anything writes to it: a damaged database
  // must stop the node with its data intact, not be built upon.
  {
    Statement check(db, "PRAGMA quick_check");
    rc = check.step();
    // SQLITE_DONE is no failure code, so a check that returns no row is reported as corruption.
    if (rc != SQLITE_ROW) return fail(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
    const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
    // A sound file gives the single row "ok"; otherwise the first row describes a problem and goes
    // into the message.
    if (!verdict || std::string_view(verdict) != "ok") {
      base::Error e =
          base::Error("database disk image is malformed: " + std::string(verdict ? verdict : "")).with_kind(Kind::corrupt);
      sqlite3_close_v2(db);
      return std::unexpected(std::move(e));
    }
  }
  // The check is finalised by now, which matters: SQLite refuses to switch to WAL while another
  // statement is reading.
  rc = sqlite3_exec(db, kSetup, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  return std::shared_ptr<TaskLog>(new TaskLog(db));
}

// Statements live only inside the calls, so none is open here to make sqlite3_close refuse.
TaskLog::~TaskLog() { sqlite3_close(db_); }

base::Result<std::int64_t> TaskLog::insert(const NewTaskLogEntry& entry) {
  std::lock_guard lock(mutex_);
  Statement s(db_, kInsert);
  s.bind(1, now_secs());
  s.bind(2, entry.category);
  s.bind(3, entry.outcome);
  s.bind(4, entry.amount_usd);
  s.bind(5, static_cast<std::int64_t>(entry.duration_min));
  s.bind(6, entry.summary);
  if (s.step() != SQLITE_DONE) return std::unexpected(db_error(db_));
  // The id is kept per connection, so read it under the same lock, or another thread's insert
  // could replace it.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

base::Result<std::vector<TaskLogEntry>> TaskLog::list(std::uint32_t limit, std::optional<std::int64_t> before_id) {
  std::lock_guard lock(mutex_);
  Statement s(db_, before_id ? kListBefore : kListNewest);
  if (before_id) {
    s.bind(1, *before_id);
    // Widening from 32 bits keeps the limit non-negative; SQLite would take a negative LIMIT as no
    // limit, while 0 yields no rows.
    s.bind(2, static_cast<std::int64_t>(limit));
  } else {
    s.bind(1, static_cast<std::int64_t>(limit));
  }
  std::vector<TaskLogEntry> out;
  for (;;) {
    const int rc = s.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(db_error(db_));
    auto entry = map_row(s.get());
    // One bad row discards the rows gathered so far, so a caller never gets a partial page.
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

base::Result<bool> TaskLog::change_one(const char* sql, std::int64_t id) {
  std::lock_guard lock(mutex_);
  Statement s(db_, sql);
  s.bind(1, id);
  if (s.step() != SQLITE_DONE) return std::unexpected(db_error(db_));
  // Counts the rows the WHERE matched, 0 or 1 as id is the primary key, even if the update leaves
  // the value as it was. A second mark_shared therefore still gives true, a second remove false.
  return sqlite3_changes64(db_) != 0;
}

base::Result<bool> TaskLog::mark_shared(std::int64_t id) { return change_one(kMarkShared, id); }
base::Result<bool> TaskLog::remove(std::int64_t id) { return change_one(kDelete, id); }

}  // namespace services
