/*
 * Tests the routes through which an agent's memory and persona files are read and replaced, and
 * those that register the agent's process and signal it to reload. Most tests call a handler
 * directly through the workspace fixture and compare one string made of status and body. The file
 * tests run the same steps for both files from the kFiles table, while the process tests fork real
 * children and look at the signal that ended them. Two tests start a real server instead: one
 * shows that file work waits for the blocking pool, the other that the routes are mounted with
 * their methods.
 */
#include "routes/agent_routes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "api/json_writer.hpp"
#include "api_test_server.hpp"
#include "base/durable_file.hpp"
#include "services/workspace.hpp"
#include "workspace_fixture.hpp"

namespace {

namespace asio = boost::asio;

using api_test::kWorkspaceReadKey;
using api_test::kWorkspaceSecret;
using api_test::read_text;
using api_test::write_text;
namespace fs = std::filesystem;

// Ties a workspace file to its two paths and handlers, so that a test written once covers both
// files.
struct FileRoutes {
  std::string file;
  std::string read_path;
  std::string write_path;
  api::Handler read;
  api::Handler write;
};
const FileRoutes kFiles[] = {
    {"MEMORY.md", "/agent/memory", "/agent/memory/write", api::agent_memory_read, api::agent_memory_write},
    {"PERSONA.md", "/agent/persona", "/agent/persona/write", api::agent_persona_read, api::agent_persona_write},
};

// Serves both as a request body for a write and as the expected body of a read, since the two have
// the same shape. The API's own JSON writer does the escaping, so the expected text matches the
// reply byte for byte.
std::string content_body(std::string_view text) {
  std::string out = R"({"content":)";
  api::append_json_string(out, text);
  return out + "}";
}

// By default reads carry the read key and writes the secret, the weakest credential the tests show
// to work for each. Tests of access pass another token.
struct AgentFiles : api_test::WorkspaceFixture {
  std::string read(const FileRoutes& f, std::optional<std::string> token = kWorkspaceReadKey) {
    return answer(f.read, api_test::get(f.read_path, std::move(token)));
  }
  std::string write(const FileRoutes& f, std::string body, std::optional<std::string> token = kWorkspaceSecret) {
    return answer(f.write, api_test::json_post(f.write_path, std::move(body), std::move(token)));
  }
};

TEST_F(AgentFiles, ReadAndReplace) {
  for (const auto& f : kFiles) {
    // Neither the workspace nor the file exists yet: an empty text.
    EXPECT_EQ(read(f), R"(200 {"content":""})") << f.file;
    fs::create_directories(ws);
    EXPECT_EQ(read(f), R"(200 {"content":""})") << f.file;
    const std::string text = "# Notes\n\"quoted\" caf\u00e9\n";
    // The prefix {"content": is 11 characters long, so substr(11) leaves the quoted text and the
    // closing brace. Put after the new start, this forms a body with an unknown field in front,
    // which the route has to ignore.
    EXPECT_EQ(write(f, R"({"other":1,"content":)" + content_body(text).substr(11)), R"(200 {"ok":true})") << f.file;
    EXPECT_EQ(read_text(ws / f.file), text);
    // The secret opens the read route as well as the read key does.
    EXPECT_EQ(read(f, kWorkspaceSecret), "200 " + content_body(text)) << f.file;
    // An empty string is valid content and empties the file, unlike a missing or null field, which
    // is refused.
    EXPECT_EQ(write(f, content_body("")), R"(200 {"ok":true})");
    EXPECT_EQ(read(f), R"(200 {"content":""})");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(ws), {}), 2);  // the two files, no temporaries
}

TEST_F(AgentFiles, WriteRefusals) {
  fs::create_directories(ws);
  // 32 KiB is 32768 bytes, the largest content a write accepts.
  const std::string limit(32768, 'a');
  std::string two_byte;
  // Each character takes two bytes in UTF-8, so 16385 of them make 32770 bytes. That is over the
  // limit although the character count is far below it, which shows that the limit counts bytes.
  for (int i = 0; i < 16385; ++i) two_byte += "\u00e9";
  for (const auto& f : kFiles) {
    const struct {
      std::string body;
      std::string answer;
    } cases[] = {
        {"[]", R"(400 {"error":"missing content field"})"},
        {R"("text")", R"(400 {"error":"missing content field"})"},
        {R"({"contents":"x"})", R"(400 {"error":"missing content field"})"},
        {R"({"content":5})", R"(400 {"error":"missing content field"})"},
        {R"({"content":null})", R"(400 {"error":"missing content field"})"},
        {content_body(limit + "a"), R"(413 {"error":"content exceeds 32 KiB limit"})"},
        {content_body(two_byte), R"(413 {"error":"content exceeds 32 KiB limit"})"},
        {content_body(limit), R"(200 {"ok":true})"},
    };
    for (const auto& c : cases) EXPECT_EQ(write(f, c.body), c.answer) << f.file << " " << c.body.substr(0, 20);
    // The accepted case stands last in the table, so the file must now hold exactly its 32768
    // bytes.
    EXPECT_EQ(read_text(ws / f.file), limit);
    // The read key opens reads but not writes.
    EXPECT_EQ(write(f, content_body("x"), kWorkspaceReadKey), R"(401 {"error":"unauthorized"})");
    EXPECT_EQ(read(f, "wrong"), R"(401 {"error":"unauthorized"})");
    api::Request not_json = api_test::json_post(f.write_path, content_body("x"), kWorkspaceSecret);
    // Relies on the content type being the first header of the request that json_post builds.
    not_json.headers[0].value = "text/plain";
    EXPECT_EQ(answer(f.write, not_json), "415 Expected request with `Content-Type: application/json`");
  }
}

TEST_F(AgentFiles, Failures) {
  for (const auto& f : kFiles) {
    const std::string read_failed = R"(500 {"error":"failed to read )" + f.file + R"("})";
    const std::string write_failed = R"(500 {"error":"failed to write )" + f.file + R"("})";
    // No workspace directory: the write creates nothing.
    EXPECT_EQ(write(f, content_body("x")), write_failed);
    EXPECT_FALSE(fs::exists(ws));
    fs::create_directories(ws);
    // The bytes 0xff and 0xfe never occur in valid UTF-8. The read has to fail on them instead of
    // sending a reply with broken or altered text.
    write_text(ws / f.file, "ok \xff\xfe");
    EXPECT_EQ(read(f), read_failed);
    fs::remove(ws / f.file);
    // A directory under the file's name can be neither read as a text nor replaced by one.
    fs::create_directory(ws / f.file);
    EXPECT_EQ(read(f), read_failed);
    EXPECT_EQ(write(f, content_body("x")), write_failed);
    // Takes the whole workspace away, so that the next file also starts with the write that finds
    // no directory.
    fs::remove_all(base / "ws");
  }
  auto none = harness(std::nullopt);
  const std::string no_ws = R"j(503 {"error":"skill workspace not configured (--skill-workspace)"})j";
  for (const auto& f : kFiles) {
    EXPECT_EQ(answer(*none, f.read, api_test::get(f.read_path, kWorkspaceReadKey)), no_ws);
    // With a workspace, the body "[]" would get 400 for its missing field. The 503 here shows that
    // the workspace is checked before the content.
    EXPECT_EQ(answer(*none, f.write, api_test::json_post(f.write_path, "[]", kWorkspaceSecret)), no_ws);
  }
}

// A link in the workspace is followed only while it stays inside: the
// node never shows a file from elsewhere, and a write through a link
// replaces its target (keeping the target's mode), the link staying a link.
// A link out of the workspace is refused for writes as for reads, and
// nothing outside changes.
TEST_F(AgentFiles, LinksStayInsideTheWorkspace) {
  fs::create_directories(ws / "notes");
  fs::create_directories(ws / "data");
  write_text(outside / "secret", "do not show");
  for (const auto& f : kFiles) {
    const fs::path p = ws / f.file;
    const std::string read_failed = R"(500 {"error":"failed to read )" + f.file + R"("})";
    const std::string write_failed = R"(500 {"error":"failed to write )" + f.file + R"("})";
    // The link "up and back in" goes from notes up to the workspace, up once more to its parent,
    // and then down into ws again. Its end lies inside, yet it is refused because the way there
    // leaves the workspace. The link to a missing file reads as an empty text, just as a missing
    // plain file does, and a write creates its target.
    const struct {
      const char* what;
      std::function<void()> make;
      fs::path target;  // the file a write changes; empty: refused
      std::string read_before;
    } cases[] = {
        {"a link beside it", [&] { fs::create_symlink("notes/file.md", p); }, ws / "notes" / "file.md",
         "200 " + content_body("inside")},
        {"a chain of links, one in a subdirectory",
         [&] {
           fs::create_symlink("notes/hop", p);
           // A relative link is resolved from the directory it lies in, so "../data" seen from
           // notes is the workspace's own data directory.
           fs::create_symlink("../data/file.md", ws / "notes" / "hop");
         },
         ws / "data" / "file.md", "200 " + content_body("inside")},
        {"a link to a file not there yet", [&] { fs::create_symlink("notes/new.md", p); }, ws / "notes" / "new.md",
         R"(200 {"content":""})"},
        {"an absolute link outside", [&] { fs::create_symlink(outside / "secret", p); }, {}, read_failed},
        {"a relative link outside", [&] { fs::create_symlink("../outside/secret", p); }, {}, read_failed},
        {"a link up and back in", [&] { fs::create_symlink("notes/../../ws/notes/file.md", p); }, {}, read_failed},
        {"a link to itself", [&] { fs::create_symlink(f.file, p); }, {}, read_failed},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(f.file + ": " + c.what);
      // Removing a link takes away the link and not its target, and a path that does not exist is
      // no error. Together with the two texts written below, this gives every case the same start,
      // whatever the case before it wrote.
      fs::remove(p);
      fs::remove(ws / "notes" / "hop");
      fs::remove(ws / "notes" / "new.md");
      write_text(ws / "notes" / "file.md", "inside");
      write_text(ws / "data" / "file.md", "inside");
      ASSERT_EQ(::chmod((ws / "notes" / "file.md").c_str(), 0640), 0);
      c.make();
      EXPECT_EQ(read(f), c.read_before);
      if (c.target.empty()) {
        EXPECT_EQ(write(f, content_body("mine")), write_failed);
        // Still failing after the refused write: the write did not put a regular file in the
        // link's place.
        EXPECT_EQ(read(f), read_failed);
      } else {
        EXPECT_EQ(write(f, content_body("mine")), R"(200 {"ok":true})");
        EXPECT_EQ(read_text(c.target), "mine");
        EXPECT_EQ(read(f), "200 " + content_body("mine"));
      }
      // Looks at the link itself, without following it. A write that renamed a new file over the
      // path would pass the content checks above and fail here.
      EXPECT_TRUE(fs::is_symlink(p));
      EXPECT_EQ(read_text(outside / "secret"), "do not show");
    }
    EXPECT_EQ(fs::status(ws / "notes" / "file.md").permissions() & fs::perms::mask, static_cast<fs::perms>(0640));
    fs::remove(p);
  }
}

// Only a regular file is read, and only up to the bound: a FIFO (with a
// writer that never stops, or none), a device and a link to one are refused
// with the route's read error at once, never waited on; nothing past the
// bound is read into a reply.
TEST_F(AgentFiles, OnlyABoundedRegularFileIsRead) {
  fs::create_directories(ws);
  // Taken from the constant itself, so the two cases around the bound move with it. A file of
  // exactly this size is read in full, and one byte more is refused, not cut short.
  const std::size_t limit = base::kMaxReadBackBytes;
  for (const auto& f : kFiles) {
    const fs::path p = ws / f.file;
    const std::string read_failed = R"(500 {"error":"failed to read )" + f.file + R"("})";
    // The 3 MiB case is 3145728 bytes, 96 times what a write accepts, so reads and writes have
    // separate limits. The long run of ".." climbs to the root from any usual depth, as ".." at
    // the root stays there, and so reaches /dev by a relative path.
    const struct {
      const char* what;
      std::function<void()> make;
      std::string answer;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, read_failed},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", p); }, read_failed},
        {"a link into /dev", [&] { fs::create_symlink("../../../../../../../../dev/zero", p); }, read_failed},
        // The agent runtime may grow its files far past the write limit.
        {"3 MiB", [&] { write_text(p, std::string(3 << 20, 'a')); }, "200 " + content_body(std::string(3 << 20, 'a'))},
        {"at the bound", [&] { write_text(p, std::string(limit, 'a')); },
         "200 " + content_body(std::string(limit, 'a'))},
        {"past the bound", [&] { write_text(p, std::string(limit + 1, 'a')); }, read_failed},
    };
    for (const auto& c : cases) {
      fs::remove(p);
      c.make();
      EXPECT_EQ(read(f), c.answer) << f.file << ": " << c.what;
    }
    // A FIFO that a writer keeps open and fills: still refused, not drained.
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    // On Linux, opening a FIFO for both reading and writing does not wait for another side. It
    // also keeps a writer present, so a reader that tried to drain the FIFO would never see its
    // end.
    const int writer = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // With seven bytes waiting, a read of the FIFO would get data at once. The refusal must
    // therefore come from the kind of file and not from an empty read.
    ASSERT_EQ(::write(writer, "endless", 7), 7);
    EXPECT_EQ(read(f), read_failed);
    ::close(writer);
    // A device node in the workspace itself (root may make one).
    fs::remove(p);
    // Creating the node can fail even for root, for instance in a container, and the check is then
    // left out.
    if (::geteuid() == 0 && ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0) {
      EXPECT_EQ(read(f), read_failed) << "a character device";
    }
    fs::remove(p);
  }
}

// A write replaces the file without widening who may read it: the mode of
// the file it replaces is kept (and its owner, for a node run as root), and
// a file the node creates is 0600, since it holds the agent's own data.
TEST_F(AgentFiles, WritesKeepTheFileMode) {
  fs::create_directories(ws);
  // The mask belongs to the whole process, so it is saved here and put back at the end. Under 022
  // a file created with the usual 0666 would come out as 0644, so the 0600 expected below has to
  // be the node's own choice.
  const mode_t saved_umask = ::umask(022);
  // Masking with 07777 drops the file type and keeps the permission bits along with the set-id and
  // sticky bits.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const auto& f : kFiles) {
    const fs::path p = ws / f.file;
    EXPECT_EQ(write(f, content_body("first")), R"(200 {"ok":true})");
    EXPECT_EQ(mode(p), 0600u) << f.file << ": a new file";
    // The two wider modes matter most: a write that always made a fresh 0600 file would pass the
    // first round and fail the others.
    for (mode_t before : {0600u, 0640u, 0644u}) {
      ASSERT_EQ(::chmod(p.c_str(), before), 0);
      EXPECT_EQ(write(f, content_body("again")), R"(200 {"ok":true})");
      EXPECT_EQ(mode(p), before) << f.file;
    }
    if (::geteuid() == 0) {
      // Giving a file to another user takes root. The write after it also runs as root, so without
      // care for the owner the new file would belong to root and the agent could lose access to
      // it.
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
      EXPECT_EQ(write(f, content_body("owned")), R"(200 {"ok":true})");
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u) << f.file;
      EXPECT_EQ(st.st_gid, 65534u) << f.file;
    }
    // The last text written depends on whether the root branch above ran.
    EXPECT_EQ(read(f), "200 " + content_body(::geteuid() == 0 ? "owned" : "again"));
  }
  ::umask(saved_umask);
}

// The file work runs on the API's blocking pool, never on a thread that
// serves connections: with every pool thread held, a memory read waits while
// another request is answered, and answers once the pool is free again.
TEST(AgentFileWork, RunsOffTheServerThreads) {
  const fs::path dir = fs::temp_directory_path() / ("agent_pool_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_text(dir / "MEMORY.md", "kept");
  auto options = api_test::with_config({.api_secret = kWorkspaceSecret, .skill_workspace = dir});
  // With a single thread, one held job is enough to keep all other pool work waiting.
  options.blocking_threads = 1;
  {
    // The enclosing block ends the server before its directory is removed.
    api_test::ApiServer server(std::move(options));
    // The pool's one thread is held until the test lets it go (also when an
    // assertion ends the test: the server must not go while it is held).
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Frees the held job exactly once, by a call or on leaving the block. The flag is needed
    // because setting a promise a second time throws. As it is declared after the server, this
    // object is destroyed before it, so the job is free by the time the server stops.
    struct Release {
      std::promise<void>& p;
      bool done = false;
      void operator()() {
        if (!done) p.set_value();
        done = true;
      }
      ~Release() { (*this)(); }
    } let_go{release};
    std::promise<void> holding;
    auto pool = server.state()->blocking;
    // The coroutine gets its values as parameters, which are copied into its frame. Captures would
    // live in the lambda object, a temporary that is gone once this statement ends, while the
    // coroutine runs on.
    asio::co_spawn(
        server.io(),
        [](std::shared_ptr<api::BlockingPool> pool, std::shared_future<void> released,
           std::promise<void>& holding) -> asio::awaitable<void> {
          auto work = pool->run([released, &holding] {
            holding.set_value();
            released.wait();
            return 0;
          });
          co_await std::move(work);
        }(pool, released, holding),
        asio::detached);
    // Waits until the job really occupies the pool's thread. Otherwise the memory read could get
    // there first and be answered early.
    holding.get_future().wait();

    api_test::ClientThread client;
    const std::vector<api::Header> auth = {{"Authorization", "Bearer " + kWorkspaceSecret}};
    // Both requests are under way at the same time, the memory read started first, so the identity
    // reply has to overtake it.
    auto memory = client.spawn(api_test::http_call(server.port(), "GET", "/agent/memory", auth));
    auto identity = client.spawn(api_test::http_call(server.port(), "GET", "/identity", auth));
    // Ten seconds is a ceiling for slow machines and not a pause; the wait ends as soon as the
    // reply is there.
    ASSERT_EQ(identity.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(identity.get().status, 200u);
    // Here the timeout is the wanted result, so a passing run spends the full 100 ms.
    EXPECT_EQ(memory.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the read ran without the pool";
    let_go();
    ASSERT_EQ(memory.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto reply = memory.get();
    EXPECT_EQ(std::to_string(reply.status) + " " + reply.body, R"(200 {"content":"kept"})");
  }
  fs::remove_all(dir);
}

// A child of the test that waits to be signalled.
struct Child {
  // Stays -1 when the fork fails and returns to -1 once the child is reaped; both mean that there
  // is no child to signal or wait for.
  pid_t pid = -1;
  explicit Child(std::optional<uid_t> uid = std::nullopt) {
    pid = ::fork();
    if (pid == 0) {
      // _exit ends the child without running the exit handlers and buffers it copied from the test
      // program.
      if (uid && ::setresuid(*uid, *uid, *uid) != 0) ::_exit(3);
      // pause() returns after a handled signal, hence the loop. The child must never leave this
      // constructor, or it would run the rest of the test a second time.
      for (;;) ::pause();
    }
  }
  // Waits for the child's end; returns the signal that ended it (0 for an exit).
  int reap() {
    int status = 0;
    // Without the check on pid, waitpid(-1) would collect any child of the test program.
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    // Once reaped, the number may be given to another process, so it is forgotten here and the
    // destructor leaves it alone.
    pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  ~Child() {
    // The guard matters: kill with pid -1 would signal every process the user may signal. SIGKILL
    // cannot be caught or ignored, so the reap that follows does not hang.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      reap();
    }
  }
};

// The pid is put into the JSON without quotes, so callers can send numbers such as -1 or 1.5 that
// no pid type would hold.
api::Request register_req(std::string pid, std::optional<std::string> token = kWorkspaceSecret) {
  return api_test::json_post("/agent/register-pid", R"({"pid":)" + pid + "}", std::move(token));
}
api::Request reload_req(std::optional<std::string> token = kWorkspaceSecret) {
  api::Request r = api_test::get("/agent/reload", std::move(token));
  r.method = "POST";
  return r;
}

struct AgentProcess : api_test::WorkspaceFixture {};

TEST_F(AgentProcess, RegistrationRefusals) {
  // The accepted range runs from 1024 to 4194304, and the first two cases lie one step outside it.
  // Values that fit an unsigned 32-bit integer reach the range check and get 400, as 0 does. Those
  // that do not fit, such as -1 or 4294967296 (2 to the 32nd), already fail as JSON input with
  // 422.
  const struct {
    std::string pid;
    std::string answer;
  } cases[] = {
      {"1023", R"(400 {"error":"pid out of user-space range"})"},
      {"4194305", R"(400 {"error":"pid out of user-space range"})"},
      {"0", R"(400 {"error":"pid out of user-space range"})"},
      {"4194304", R"(400 {"error":"process not found or not readable"})"},  // in range, above pid_max
      {"-1", "422 Failed to deserialize the JSON body into the target type: pid: invalid value: integer `-1`, expected u32"},
      {"1.5", "422 Failed to deserialize the JSON body into the target type: pid: invalid type: floating point `1.5`, expected u32"},
      {"4294967296",
       "422 Failed to deserialize the JSON body into the target type: pid: invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(api::agent_register_pid, register_req(c.pid)), c.answer) << c.pid;
  EXPECT_EQ(answer(api::agent_register_pid, register_req("5000", kWorkspaceReadKey)), R"(401 {"error":"unauthorized"})");
  {
    Child gone;
    // Copied now, because reap() resets the member to -1.
    const pid_t pid = gone.pid;
    ::kill(pid, SIGKILL);
    // Until it is reaped, a killed child stays in the process table as a zombie and could still be
    // found.
    gone.reap();
    // A lower number would be refused by the range check before the process is looked up.
    if (pid >= 1024) {
      EXPECT_EQ(answer(api::agent_register_pid, register_req(std::to_string(pid))),
                R"(400 {"error":"process not found or not readable"})");
    }
  }
  if (::getuid() == 0) {
    // The child changes its user only after the fork, and until then it still looks like the
    // test's own. The loop below gives it 500 rounds of 2 ms, about one second.
    Child stranger(65534);
    // Wait until the child has dropped to its own user.
    for (int i = 0; i < 500 && services::proc_uid(static_cast<std::uint32_t>(stranger.pid)) != 65534u; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (stranger.pid >= 1024) {
      EXPECT_EQ(answer(api::agent_register_pid, register_req(std::to_string(stranger.pid))),
                R"(403 {"error":"pid belongs to a different user"})");
    }
  }
  // None of the refused registrations left a process behind in the state.
  EXPECT_EQ(h->state()->agent_pid.current(), nullptr);
}

TEST_F(AgentProcess, ReloadSignalsTheRegisteredProcess) {
  Child agent;
  if (agent.pid < 1024) GTEST_SKIP() << "child pid below the accepted range";
  const std::string pid = std::to_string(agent.pid);
  EXPECT_EQ(answer(api::agent_register_pid, register_req(pid)), R"(200 {"ok":true})");
  // Kept apart from the child object, whose pid is -1 after the reap below.
  const auto registered = static_cast<std::uint32_t>(agent.pid);
  EXPECT_EQ(answer(api::agent_reload, reload_req()), R"(200 {"ok":true,"pid":)" + pid + "}");
  // Besides checking the signal, this waits for the child's end, so the next reload is sure to
  // find no such process.
  EXPECT_EQ(agent.reap(), SIGTERM);
  // The process is gone: the signal fails and the pid stays registered.
  EXPECT_EQ(answer(api::agent_reload, reload_req()),
            R"j(500 {"error":"kill()j" + pid + R"j(): No such process (os error 3)"})j");
  ASSERT_NE(h->state()->agent_pid.current(), nullptr);
  EXPECT_EQ(h->state()->agent_pid.current()->pid(), registered);
  // This is the third request in the window, after one that succeeded and one whose signal failed.
  // All three count, so the fourth one below meets the limit.
  EXPECT_EQ(answer(api::agent_reload, reload_req()).substr(0, 4), "500 ");
  EXPECT_EQ(answer(api::agent_reload, reload_req()), R"j(429 {"error":"reload rate limit exceeded (max 3/min)"})j");
}

TEST_F(AgentProcess, ReloadWindowCountsEveryAdmittedRequest) {
  const std::string none = R"(503 {"error":"No agent PID registered — is corvane running?"})";
  // Refused access is not counted.
  EXPECT_EQ(answer(api::agent_reload, reload_req(kWorkspaceReadKey)), R"(401 {"error":"unauthorized"})");
  // Requests that find no registered process use up the window too. The fourth gets 429 and not
  // another 503, so the limit is checked before the registration.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answer(api::agent_reload, reload_req()), none);
  EXPECT_EQ(answer(api::agent_reload, reload_req()), R"j(429 {"error":"reload rate limit exceeded (max 3/min)"})j");
}

// Registering again replaces the process; only the newest one is signalled.
TEST_F(AgentProcess, LaterRegistrationReplacesTheEarlier) {
  Child first, second;
  if (first.pid < 1024 || second.pid < 1024) GTEST_SKIP() << "child pid below the accepted range";
  EXPECT_EQ(answer(api::agent_register_pid, register_req(std::to_string(first.pid))), R"(200 {"ok":true})");
  EXPECT_EQ(answer(api::agent_register_pid, register_req(std::to_string(second.pid))), R"(200 {"ok":true})");
  EXPECT_EQ(answer(api::agent_reload, reload_req()), R"(200 {"ok":true,"pid":)" + std::to_string(second.pid) + "}");
  // Collects the second child, which shows that the signal went to the process registered last.
  EXPECT_EQ(second.reap(), SIGTERM);
  // With WNOHANG, a result of 0 means that the child exists and has not ended. Nothing is reaped
  // here, so the destructor still ends the first child.
  EXPECT_EQ(::waitpid(first.pid, nullptr, WNOHANG), 0);  // still running
}

}  // namespace

namespace {

// The routes are mounted with their methods, over a real connection.
TEST(WorkspaceRoutes, MountedOnTheServer) {
  const fs::path dir = fs::temp_directory_path() / ("workspace_wire_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  api_test::ApiServer server(api_test::with_config({.api_secret = kWorkspaceSecret, .skill_workspace = dir}));
  // The GET requests carry these headers too; the content type does them no harm.
  const std::vector<api::Header> json = {{"Content-Type", "application/json"},
                                         {"Authorization", "Bearer " + kWorkspaceSecret}};
  // The order of the cases matters, since they share one server and one workspace. The list shows
  // the skill written just before it, the remove takes that skill away, and both file reads return
  // what the write before them stored. The last two cases need no real process: a pid out of range
  // and a reload with nothing registered already prove that the routes answer.
  const struct {
    std::string method, target, body;
    std::string answer;
  } cases[] = {
      {"POST", "/skill/write", R"({"name":"a","content_b64":"eA=="})", R"(200 {"name":"a","ok":true})"},
      {"GET", "/skill/list", "", R"(200 {"skills":["a"]})"},
      {"POST", "/skill/remove", R"({"name":"a"})", R"(200 {"name":"a","ok":true})"},
      {"POST", "/agent/memory/write", R"({"content":"m"})", R"(200 {"ok":true})"},
      {"GET", "/agent/memory", "", R"(200 {"content":"m"})"},
      {"POST", "/agent/persona/write", R"({"content":"p"})", R"(200 {"ok":true})"},
      {"GET", "/agent/persona", "", R"(200 {"content":"p"})"},
      {"POST", "/agent/register-pid", R"({"pid":1})", R"(400 {"error":"pid out of user-space range"})"},
      {"POST", "/agent/reload", "", R"(503 {"error":"No agent PID registered — is corvane running?"})"},
  };
  for (const auto& c : cases) {
    // Each call is finished before the next one starts, which the order of the table depends on.
    auto reply = server.run(api_test::http_call(server.port(), c.method, c.target, json, c.body));
    EXPECT_EQ(std::to_string(reply.status) + " " + reply.body, c.answer) << c.target;
  }
  fs::remove_all(dir);
}

}  // namespace
