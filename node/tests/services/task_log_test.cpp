/*
 * Exercises the SQLite task log through its own interface and, where that cannot reach, through
 * the file itself. Each test works on a database in a fresh directory; the exec helper opens a
 * second connection to plant values or move time, and some tests read or overwrite raw bytes.
 * Together they cover persistence, file modes, text handling, paging, and the difference between a
 * corrupt file and one that cannot be opened.
 */
#include "services/task_log.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using services::NewTaskLogEntry;
using services::TaskLog;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The directory name holds the process id and the test name, so tests running in parallel
// processes do not share files. dir is declared before path, which is built from it.
struct TaskLogFile : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("task_log_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path path = dir / "tasks.db";
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Records a failure and returns null instead of stopping the test, since ASSERT cannot be used
  // in a function that returns a value.
  std::shared_ptr<TaskLog> open() {
    auto log = TaskLog::open(path);
    EXPECT_TRUE(log) << (log ? "" : log.error().message());
    return log ? *log : nullptr;
  }
  // Runs SQL on the file through a connection of the test's own.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    // SQLite allocates the message, so it must be released with sqlite3_free, which accepts the
    // null left by a successful run.
    sqlite3_free(err);
    sqlite3_close(db);
  }
};

TEST_F(TaskLogFile, EntriesSurviveARestart) {
  std::int64_t first = 0;
  {
    auto log = open();
    auto id = log->insert({"trade", "ok", 12.5, 30, "bought"});
    ASSERT_TRUE(id);
    first = *id;
    ASSERT_TRUE(log->insert({"research", "failed", -3.25, 0, "gave up"}));
  }
  // The first log was released at the end of the block above, so these entries come from the file.
  auto log = open();
  auto all = log->list(50, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // The list is newest first, so the entry inserted first is at index 1.
  EXPECT_EQ((*all)[1].id, first);
  EXPECT_EQ((*all)[1].category, "trade");
  EXPECT_EQ((*all)[1].amount_usd, 12.5);
  EXPECT_EQ((*all)[1].duration_min, 30u);
  EXPECT_FALSE((*all)[1].shared);
  EXPECT_EQ((*all)[0].amount_usd, -3.25);
  EXPECT_NEAR(static_cast<double>((*all)[0].timestamp), static_cast<double>(::time(nullptr)), 5);
  EXPECT_EQ(log->mark_shared(first), true);
  EXPECT_EQ(log->mark_shared(first), true);  // already shared still counts
  EXPECT_EQ(log->remove((*all)[0].id), true);
  // Removing an entry that is already gone is an ordinary false, not an error.
  EXPECT_EQ(log->remove((*all)[0].id), false);
  EXPECT_EQ(log->mark_shared(-1), false);
  // Ids are never reused, also after the newest entry was deleted.
  auto next = log->insert({"c", "o", 0, 0, "s"});
  ASSERT_TRUE(next);
  // The deleted entry had the highest id. A plain SQLite rowid would be handed out again here, as
  // it is the current maximum plus one.
  EXPECT_GT(*next, (*all)[0].id);
  auto after = log->list(50, std::nullopt);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_TRUE((*after)[1].shared);
  // WAL mode, as the file records it.
  log.reset();
  // WAL mode is stored in the database file, so a new connection that sets nothing still reports
  // it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  // The text belongs to the statement, so it has to be compared before sqlite3_finalize.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// Texts travel as bound values: SQL in them is stored as text, never run.
// The entries are the agent's: a database the node creates, and the
// journal files SQLite adds beside it, are readable by the node's user only;
// an operator's own file keeps the mode it was given.
TEST_F(TaskLogFile, ANewDatabaseIsTheNodesAlone) {
  // With this umask a file is normally created readable by everyone (0644), so 0600 below must
  // come from the log itself. The umask belongs to the whole process and is put back at the end.
  const mode_t saved_umask = ::umask(022);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permissions.
    return st.st_mode & 0777;
  };
  {
    auto log = TaskLog::open(path);
    ASSERT_TRUE(log) << log.error().message();
    ASSERT_TRUE((*log)->insert({.category = "c", .outcome = "o", .summary = "s"}));
    EXPECT_EQ(mode(path), 0600u);
    // Checked while the log is open, because SQLite deletes the WAL file when the last connection
    // closes cleanly.
    EXPECT_EQ(mode(fs::path(path.string() + "-wal")), 0600u);
  }
  // Differs from 0600, so a second open that forced the mode again would show.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  {
    auto log = TaskLog::open(path);
    ASSERT_TRUE(log);
    ASSERT_TRUE((*log)->insert({.category = "c", .outcome = "o", .summary = "t"}));
  }
  EXPECT_EQ(mode(path), 0640u);
  ::umask(saved_umask);
}

TEST_F(TaskLogFile, HostileTextsAreStoredAsGiven) {
  auto log = open();
  const std::string texts[] = {
      "'); DROP TABLE task_log; --",
      "\" OR 1=1 --",
      "x'; UPDATE task_log SET shared = 1; SELECT '",
      std::string("nul\0inside", 10),
      "?1 ?2 :name @p $v",
      "caf\u00e9 \U0001F600",
      std::string(100000, 'z'),
      "",
  };
  // The same text goes into all three columns, so each of them is tested with every value.
  for (const auto& t : texts) ASSERT_TRUE(log->insert({t, t, 0, 0, t}));
  auto all = log->list(TaskLog::kMaxListLimit, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    // Reverses the index because the list is newest first: with 8 texts, text 0 is at position 7.
    const auto& e = (*all)[std::size(texts) - 1 - i];
    EXPECT_EQ(e.category, texts[i]);
    EXPECT_EQ(e.outcome, texts[i]);
    EXPECT_EQ(e.summary, texts[i]);
    // Would be true if the UPDATE inside the third text had been run.
    EXPECT_FALSE(e.shared);
  }
}

TEST_F(TaskLogFile, PagesGoByIdNotByClock) {
  auto log = open();
  // A fresh database numbers these 1 to 5, which the expected pages rely on.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(log->insert({"c", std::to_string(i), 0, 0, "s"}));
  // A clock that went backwards between two inserts changes nothing.
  exec("UPDATE task_log SET timestamp = 0 WHERE id = 5");
  auto ids = [&](std::uint32_t limit, std::optional<std::int64_t> before) {
    std::vector<std::int64_t> out;
    auto page = log->list(limit, before);
    EXPECT_TRUE(page);
    if (page)
      for (const auto& e : *page) out.push_back(e.id);
    return out;
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ids(50, std::nullopt), (V{5, 4, 3, 2, 1}));
  EXPECT_EQ(ids(2, std::nullopt), (V{5, 4}));
  // The cursor is exclusive: before 4 with a limit of 2 gives 3 and 2. Passing the last id of a
  // page therefore fetches the next page without repeats.
  EXPECT_EQ(ids(2, 4), (V{3, 2}));
  EXPECT_EQ(ids(2, 2), (V{1}));
  EXPECT_EQ(ids(2, 1), V{});
  // The cursor does not have to be an existing id.
  EXPECT_EQ(ids(50, 1000), (V{5, 4, 3, 2, 1}));
  EXPECT_EQ(ids(0, std::nullopt), V{});
}

// A value of the wrong type in the file fails the list, not the process.
TEST_F(TaskLogFile, ForeignValuesFailTheList) {
  auto log = open();
  ASSERT_TRUE(log->insert({"c", "o", 0, 0, "s"}));
  // SQLite stores the negative number, but the entry's duration is unsigned, so reading fails. The
  // valid first row does not save the list.
  exec("INSERT INTO task_log (timestamp, category, outcome, summary, duration_min) VALUES (1, 'c', 'o', 's', -5)");
  auto listed = log->list(50, std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "Integral value out of range at index 5: -5");
  // The duration is repaired first so that the next failure can come only from the category, where
  // SQLite keeps a blob even in a text column.
  exec("UPDATE task_log SET duration_min = 0; UPDATE task_log SET category = x'00ff' WHERE id = 1");
  listed = log->list(50, std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "Invalid column type at index: 2, name: category");
}

TEST_F(TaskLogFile, OpenRefusals) {
  // Not a database: refused as corrupt, and the file keeps every byte.
  const std::string garbage = std::string("this is not an SQLite file\n") + std::string(5000, 'x');
  { std::ofstream(path, std::ios::binary) << garbage; }
  auto refused = TaskLog::open(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), services::TaskLogErrc::corrupt);
  EXPECT_EQ(refused.error().message(), "file is not a database");
  EXPECT_EQ(read_file(path), garbage);
  // The refusal must also come before any journal file is created beside the file.
  EXPECT_FALSE(fs::exists(dir / "tasks.db-wal"));

  // A database whose pages were damaged after it was written.
  fs::remove(path);
  {
    auto log = open();
    // 200 summaries of 500 bytes are about 100,000 bytes, well past the three pages needed below.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(log->insert({"c", "o", 0, 0, std::string(500, 'a' + i % 26)}));
  }
  // Moves anything still in the WAL into the main file, so the damage done next is not hidden by
  // newer page copies.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::string bytes = read_file(path);
  ASSERT_GT(bytes.size(), 3 * 4096u);
  // Overwrites bytes 8192 to 12287. The header at the start stays intact, so the file still looks
  // like a database and the damage has to be found further in.
  for (std::size_t i = 2 * 4096; i < 3 * 4096; ++i) bytes[i] = static_cast<char>(0xA5);
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
  refused = TaskLog::open(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), services::TaskLogErrc::corrupt) << refused.error().message();
  EXPECT_EQ(read_file(path), bytes);

  // A directory that does not exist is not corruption.
  refused = TaskLog::open(dir / "missing" / "tasks.db");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), services::TaskLogErrc::unavailable);
  EXPECT_EQ(refused.error().message(), "unable to open database file");
  // The explicit length keeps the zero byte. As a C string the path would end there and name the
  // file "bad".
  refused = TaskLog::open(std::string("bad\0name", 8));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "path holds a NUL byte");
}

}  // namespace
