/*
 * Drives the task log's four handlers (insert, list, mark shared, delete) and compares each status
 * and body as one string. Most tests call a handler directly through a harness rebuilt for each
 * test over a SQLite file in its own temporary directory. The last two start a real server on the
 * same file, and first drop the harness. Ids run upwards from 1 in a fresh file, and many expected
 * answers depend on that, so the order of inserts within a test matters.
 */
#include "routes/task_log_routes.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "api_test_server.hpp"
#include "node_loop_fake.hpp"
#include "services/task_log.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using api_test::kSecret;
// Configured as a read key in `options`, next to the full key `kSecret`. `list` uses it by
// default, so the ordinary listings also show that a read key is enough for reading.
const std::string kReader = "reader";
// The raw string needs its own delimiter `j`, because the text contains `)"` right after
// `--task-log-path`, which would end a plain `R"(...)"` there.
const std::string kNoTaskLog = R"j(503 {"error":"task log not configured (--task-log-path)"})j";

struct TaskLogRoutes : ::testing::Test {
  // Process id and test name together keep tests that run in parallel processes out of each
  // other's directory. GoogleTest constructs the fixture anew for each test, so the current test's
  // name is already known in this initializer.
  fs::path dir = fs::temp_directory_path() / ("task_log_routes_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Owns the node state under test. Tests that start a server reset it first; the helpers
  // `insert`, `list` and `change` dereference it and must not be called after that.
  std::unique_ptr<api_test::ApiHarness> h;

  // Clears the directory before creating it, since a process id can recur and leftover rows would
  // shift the ids that the tests expect.
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    h = start();
  }
  // The harness goes first, because its task log works on a file inside the directory that is then
  // removed.
  void TearDown() override {
    h.reset();
    fs::remove_all(dir);
  }
  // Each call opens `tasks.db` again in the same directory, so a second harness or server built
  // from these options sees the entries already stored. With `with_log` false the log stays unset,
  // and the handlers answer 503. A failed open is recorded as a test failure but does not stop the
  // test here.
  api::ApiStateOptions options(bool with_log = true) {
    api::ApiStateOptions o =
        api_test::with_config({.api_secret = kSecret, .api_read_keys = {kReader}, .skill_workspace = dir});
    if (with_log) {
      auto log = services::TaskLog::open(dir / "tasks.db");
      EXPECT_TRUE(log);
      if (log) o.task_log = *log;
    }
    return o;
  }
  std::unique_ptr<api_test::ApiHarness> start(bool with_log = true) {
    return std::make_unique<api_test::ApiHarness>(options(with_log));
  }

  // Takes the harness as a parameter, so that a test can question one other than `h`. Status and
  // body are joined by a space, as in `200 []`, which lets one comparison cover both.
  static std::string answer(api_test::ApiHarness& harness, api::Handler handler, api::Request req) {
    api::Response r = harness.call(handler, std::move(req));
    return std::to_string(r.status) + " " + r.body;
  }
  std::string insert(std::string body, std::optional<std::string> token = kSecret) {
    return answer(*h, api::task_log_insert, api_test::json_post("/tasks/log", std::move(body), std::move(token)));
  }
  std::string list(std::string query = {}, std::optional<std::string> token = kReader) {
    api::Request r = api_test::get("/tasks/log", std::move(token));
    // The query is set on the request itself and not appended to the path, since no URL is parsed
    // on this way into the handler.
    r.query = std::move(query);
    return answer(*h, api::task_log_list, std::move(r));
  }
  // Serves both PATCH and DELETE: a GET request is built for its headers, then the method is
  // replaced. The caller passes the handler, so no routing takes place and the `id` parameter has
  // to be filled in by hand. `id` is moved only after the path has been built from it.
  std::string change(api::Handler handler, std::string method, std::string id,
                     std::optional<std::string> token = kSecret) {
    api::Request r = api_test::get("/tasks/log/" + id, std::move(token));
    r.method = std::move(method);
    r.path_params = {{"id", std::move(id)}};
    return answer(*h, handler, std::move(r));
  }
  // The entries' JSON with the clock's field taken out, for exact comparison.
  static std::string without_timestamps(std::string text) {
    // Each round erases from the key up to and including the next comma, so
    // `"timestamp":5,"shared"` becomes `"shared"`. This relies on another field following the
    // timestamp in every entry. Searching from the start again is fine, as the match just found is
    // gone.
    for (std::size_t at; (at = text.find("\"timestamp\":")) != std::string::npos;) {
      const std::size_t end = text.find(',', at);
      text.erase(at, end - at + 1);
    }
    return text;
  }
};

TEST_F(TaskLogRoutes, InsertListMarkDelete) {
  EXPECT_EQ(list(), "200 []");
  EXPECT_EQ(insert(R"({"category":"trade","outcome":"ok","amount_usd":12.5,"duration_min":30,"summary":"bought"})"),
            R"(200 {"id":1,"ok":true})");
  // Defaults, and keys a client may not set are ignored.
  EXPECT_EQ(insert(R"({"category":"c","outcome":"o","summary":"s","id":99,"timestamp":5,"shared":true})"),
            R"(200 {"id":2,"ok":true})");
  EXPECT_EQ(insert(R"({"category":"c","outcome":"o","summary":"s","amount_usd":-7})"), R"(200 {"id":3,"ok":true})");
  // The listing is kept with its timestamps, because the check after the comparison needs them.
  // Entries come newest first, and omitted amounts and durations read as 0.
  const std::string listed = list();
  EXPECT_EQ(without_timestamps(listed),
            "200 ["
            R"({"id":3,"category":"c","outcome":"o","amount_usd":-7.0,"duration_min":0,"summary":"s","shared":false},)"
            R"({"id":2,"category":"c","outcome":"o","amount_usd":0.0,"duration_min":0,"summary":"s","shared":false},)"
            R"({"id":1,"category":"trade","outcome":"ok","amount_usd":12.5,"duration_min":30,"summary":"bought","shared":false}])");
  // The client sent 5 as its timestamp. The comma in the pattern makes it match exactly 5 and not
  // a longer number that begins with 5.
  EXPECT_EQ(listed.find("\"timestamp\":5,"), std::string::npos);

  // Marking is open to a read key, the sharing client's credential; an entry
  // already shared is marked again.
  EXPECT_EQ(change(api::task_log_mark_shared, "PATCH", "1", kReader), R"(200 {"id":1,"ok":true})");
  EXPECT_EQ(change(api::task_log_mark_shared, "PATCH", "1"), R"(200 {"id":1,"ok":true})");
  EXPECT_EQ(change(api::task_log_delete, "DELETE", "3"), R"(200 {"id":3,"ok":true})");
  // `before_id` is exclusive: with 2 only entry 1 qualifies. It now shows `shared` as true, the
  // effect of the marking above.
  EXPECT_EQ(without_timestamps(list("limit=1&before_id=2")),
            R"(200 [{"id":1,"category":"trade","outcome":"ok","amount_usd":12.5,"duration_min":30,"summary":"bought","shared":true}])");
  // Entry 3, the highest, was deleted, yet the next id is 4: ids are not used again, so a client
  // holding an old id cannot hit a newer entry.
  EXPECT_EQ(insert(R"({"category":"c","outcome":"o","summary":"s"})"), R"(200 {"id":4,"ok":true})");
}

TEST_F(TaskLogRoutes, Refusals) {
  // The handlers are called while this array is being initialized, from top to bottom, and the log
  // stays empty throughout; that is why marking entry 1 gives 404. The numbers sit just past a
  // type's range: 4294967296 is 2^32 for the limit, 9223372036854775808 is 2^63 for an id. An id
  // of -1 does parse, so it is merely not found. The insert without a token gets 422 for its
  // missing field, which shows that the body is decoded before the key is checked.
  const struct {
    std::string got, want;
  } cases[] = {
      {insert(R"({"category":"c","outcome":"o"})"),
       "422 Failed to deserialize the JSON body into the target type: missing field `summary`"},
      {insert(R"({"category":"c","outcome":"o","summary":"s","duration_min":-1})"),
       "422 Failed to deserialize the JSON body into the target type: duration_min: invalid value: integer `-1`, expected u32"},
      {insert(R"({"category":"c","outcome":"o","summary":"s","amount_usd":"5"})"),
       "422 Failed to deserialize the JSON body into the target type: amount_usd: invalid type: string \"5\", expected f64"},
      {insert(R"({"category":"c","outcome":"o","summary":"s","amount_usd":1e999})"),
       "400 Failed to parse the request body as JSON: number overflow parsing '1e999'"},
      {insert(R"({"category":"c","outcome":"o","summary":"s"})", kReader), R"(401 {"error":"unauthorized"})"},
      {insert(R"({"category":"c"})", std::nullopt),
       "422 Failed to deserialize the JSON body into the target type: missing field `outcome`"},
      {list("limit=x"), "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {list("limit=-1"), "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {list("limit=4294967296"), "400 Failed to deserialize query string: limit: number too large to fit in target type"},
      {list("before_id="), "400 Failed to deserialize query string: before_id: cannot parse integer from empty string"},
      {list("", "wrong"), R"(401 {"error":"unauthorized"})"},
      {change(api::task_log_mark_shared, "PATCH", "abc"), "400 Invalid URL: Cannot parse `abc` to a `i64`"},
      {change(api::task_log_delete, "DELETE", "9223372036854775808"),
       "400 Invalid URL: Cannot parse `9223372036854775808` to a `i64`"},
      {change(api::task_log_mark_shared, "PATCH", "1"), R"(404 {"error":"entry not found"})"},
      {change(api::task_log_mark_shared, "PATCH", "-1"), R"(404 {"error":"entry not found"})"},
      {change(api::task_log_delete, "DELETE", "7"), R"(404 {"error":"entry not found"})"},
      // A read key may mark an entry shared (below), but not insert or delete.
      {change(api::task_log_mark_shared, "PATCH", "1", "wrong"), R"(401 {"error":"unauthorized"})"},
      {change(api::task_log_delete, "DELETE", "1", kReader), R"(401 {"error":"unauthorized"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(list(), "200 []");  // the refused inserts stored nothing
}

TEST_F(TaskLogRoutes, LimitsOfAPage) {
  // 210 entries are more than the largest page of 200, so the cap can be told apart from simply
  // running out of entries.
  for (int i = 0; i < 210; ++i) ASSERT_EQ(insert(R"({"category":"c","outcome":"o","summary":"s"})").substr(0, 3), "200");
  // Counts entries by their `"id":` key, which the fixed test values never contain. `++at` steps
  // past the start of a match, without which the search would find the same one for ever.
  auto count = [&](std::string query) {
    const std::string text = list(std::move(query));
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("\"id\":", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // A page holds 50 entries by default. A limit of 1000 is cut to 200 and not refused, and 0 gives
  // an empty page. Before id 11 there are ids 1 to 10, hence 10; an id beyond the last entry and
  // an unknown parameter do no harm.
  EXPECT_EQ(count(""), 50u);
  EXPECT_EQ(count("limit=1000"), 200u);
  EXPECT_EQ(count("limit=0"), 0u);
  EXPECT_EQ(count("before_id=1"), 0u);
  EXPECT_EQ(count("before_id=11&limit=200"), 10u);
  EXPECT_EQ(count("before_id=9999&limit=3&other=1"), 3u);
}

TEST_F(TaskLogRoutes, WithoutATaskLog) {
  // Lives beside `h`, which does have a log, so the helpers that use `h` would ask the wrong node.
  // Requests go through `answer` with this harness instead.
  auto none = start(false);
  EXPECT_EQ(answer(*none, api::task_log_list, api_test::get("/tasks/log", kReader)), kNoTaskLog);
  EXPECT_EQ(answer(*none, api::task_log_insert,
                   api_test::json_post("/tasks/log", R"({"category":"c","outcome":"o","summary":"s"})", kSecret)),
            kNoTaskLog);
  // The access check comes first.
  EXPECT_EQ(answer(*none, api::task_log_insert,
                   api_test::json_post("/tasks/log", R"({"category":"c","outcome":"o","summary":"s"})")),
            R"(401 {"error":"unauthorized"})");
  api::Request patch = api_test::get("/tasks/log/1/shared", kSecret);
  patch.method = "PATCH";
  patch.path_params = {{"id", "1"}};
  EXPECT_EQ(answer(*none, api::task_log_mark_shared, patch), kNoTaskLog);
}

TEST_F(TaskLogRoutes, EntriesOutliveTheNode) {
  ASSERT_EQ(insert(R"({"category":"c","outcome":"o","summary":"first run"})"), R"(200 {"id":1,"ok":true})");
  // The right-hand side is evaluated first, so the new harness opens the file before the old one
  // is destroyed.
  h = start();  // the same file, opened again
  EXPECT_EQ(change(api::task_log_mark_shared, "PATCH", "1"), R"(200 {"id":1,"ok":true})");
  EXPECT_NE(list().find(R"("summary":"first run","shared":true)"), std::string::npos);
  EXPECT_EQ(change(api::task_log_delete, "DELETE", "1"), R"(200 {"id":1,"ok":true})");
  // The table is empty after the delete, but the id is 2 and not 1: the count survives both the
  // reopening and the loss of its highest entry.
  EXPECT_EQ(insert(R"({"category":"c","outcome":"o","summary":"s"})"), R"(200 {"id":2,"ok":true})");
}

// Many clients at once over real connections: every insert gets its own
// id, and nothing is lost.
TEST_F(TaskLogRoutes, ConcurrentCallsOverTheServer) {
  h.reset();
  api_test::ApiServer server(options());
  const std::vector<api::Header> headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + kSecret}};
  // 8 × 25 = 200 inserts, exactly the largest page. With more, the single listing at the end could
  // no longer show every entry.
  constexpr int kClients = 8, kEach = 25;
  std::vector<std::thread> clients;
  std::mutex mutex;
  // A multiset keeps equal answers, so an id given out twice shows up as a count of 2, and the
  // size equals the number of replies.
  std::multiset<std::string> answers;
  for (int c = 0; c < kClients; ++c) {
    // `c` is captured by value, since the loop changes it while the threads run; the rest is
    // shared by reference and outlives them thanks to the joins below.
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body =
            R"({"category":"client )" + std::to_string(c) + R"(","outcome":"o","summary":")" + std::to_string(i) + R"("})";
        auto r = server.run(api_test::http_call(server.port(), "POST", "/tasks/log", headers, body));
        auto l = server.run(api_test::http_call(server.port(), "GET", "/tasks/log?limit=5", headers));
        // Locked only after both replies are in. Holding the mutex during the calls would make the
        // clients take turns, and the test would lose its concurrency.
        std::lock_guard lock(mutex);
        answers.insert(std::to_string(r.status) + " " + r.body);
        EXPECT_EQ(l.status, 200u);
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(answers.size(), std::size_t{kClients * kEach});
  for (int id = 1; id <= kClients * kEach; ++id)
    EXPECT_EQ(answers.count(R"(200 {"id":)" + std::to_string(id) + R"(,"ok":true})"), 1u) << id;
  auto patch = server.run(api_test::http_call(server.port(), "PATCH", "/tasks/log/7/shared", headers));
  EXPECT_EQ(patch.status, 200u);
  auto all = server.run(api_test::http_call(server.port(), "GET", "/tasks/log?limit=200", headers));
  std::size_t n = 0;
  for (std::size_t at = 0; (at = all.body.find("\"id\":", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, std::size_t{kClients * kEach});
}

// SQLite waits up to its busy timeout for a database another process has
// locked. That wait belongs to the blocking pool's database lane: with the
// file locked, more inserts than the server has threads, and than the files
// lane has, wait, and meanwhile a request is answered and the persona is
// read at once; once the lock goes, the inserts go through.
TEST_F(TaskLogRoutes, ALockedDatabaseDoesNotStallOtherRequests) {
  h.reset();
  api_test::ApiServer server(options());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "tasks.db").c_str(), &raw), SQLITE_OK);
  // Closed before the server goes, even when an assertion ends the test.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close);
  // An exclusive transaction takes the lock at once, not at the first write, so the file is locked
  // before any insert is sent.
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  api_test::ClientThread client;
  const std::vector<api::Header> headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + kSecret}};
  std::vector<std::future<api_test::HttpReply>> inserts;
  // The server runs two threads, the files lane four.
  for (std::size_t i = 0; i < api::BlockingPool::kDefaultThreads + 2; ++i)
    inserts.push_back(client.spawn(api_test::http_call(
        server.port(), "POST", "/tasks/log", headers,
        R"({"category":"c","outcome":"o","summary":")" + std::to_string(i) + R"("})")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them reach the store first
  auto identity = client.spawn(api_test::http_call(server.port(), "GET", "/identity", headers));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the persona is requested.
  std::ofstream(dir / "PERSONA.md") << "calm";
  auto persona = client.spawn(api_test::http_call(server.port(), "GET", "/agent/persona", headers));

  // Well inside SQLite's 5 s busy timeout: an insert that held a server
  // thread would hold this answer back until the timeout ran out.
  ASSERT_EQ(identity.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "a server thread is stuck";
  EXPECT_EQ(identity.get().status, 200u);
  // A file read that queued behind the inserts would wait out the timeout.
  ASSERT_EQ(persona.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "the files wait for the database";
  auto persona_reply = persona.get();
  EXPECT_EQ(std::to_string(persona_reply.status) + " " + persona_reply.body, R"(200 {"content":"calm"})");
  // The inserts must still be pending here, or the quick answers above would prove nothing. The
  // waits so far add up to at most about 0.2 + 3 + 1 = 4.2 s, below the 5 s busy timeout.
  for (auto& f : inserts) EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_EQ(sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  other.reset();
  // Which insert gets which id is open, so the answers are compared as sets. A repeated id would
  // collapse into one element and leave the set smaller than `want`.
  std::set<std::string> answers;
  for (auto& f : inserts) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = f.get();
    answers.insert(std::to_string(r.status) + " " + r.body);
  }
  std::set<std::string> want;
  for (std::size_t id = 1; id <= inserts.size(); ++id) want.insert(R"(200 {"id":)" + std::to_string(id) + R"(,"ok":true})");
  EXPECT_EQ(answers, want);
}

}  // namespace
