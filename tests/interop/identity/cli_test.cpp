// pellum-node run as a process with a controlled environment and working
// directory: what it prints, where, and with which exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// status is the exit code, -1 if a signal ended the process, or kRunning if run had to kill it.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that does not exist reads as "", which run relies on while the child has not yet created
// its output file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The status of a node that was still running when its output showed what
// the test waited for (a started node runs until it is killed).
constexpr int kRunning = -2;

// Runs the binary in its own network namespace, in `dir`, with exactly `env`.
// With `until`, a node still running once its standard output holds that
// text is killed and reported as kRunning. Anything else is killed after 20 s.
Outcome run(const fs::path& dir, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& until = "") {
  std::vector<std::string> argv_s = {std::string(PELLUM_SOURCE_DIR) + "/tests/interop/netns-run", PELLUM_NODE_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};  // for netns-run itself
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  // Pointers are taken only once both string vectors are complete; a later push_back could move
  // the strings and leave the pointers dangling. This is done before the fork, so the child has
  // little left to do but make system calls.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  for (auto& s : env_s) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  // With files instead of pipes the node cannot block on a full pipe, and its output can be read
  // again from the start at each poll.
  fs::path out_file = dir / ".stdout", err_file = dir / ".stderr";
  pid_t pid = fork();
  if (pid == 0) {
    // A process group of its own lets the parent's kill(-pid) reach netns-run and the children in
    // its group without hitting the test program.
    setpgid(0, 0);
    if (chdir(dir.c_str()) != 0) _exit(126);
    int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and buffered output that this
    // forked copy of the test program would otherwise run and flush a second time.
    _exit(127);
  }
  Outcome r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int wstatus = 0;
  bool running = false;
  // waitpid answers 0 while the child runs. A node that prints the awaited text and exits between
  // two polls ends the loop by itself and keeps its real exit status, which started accepts when
  // it is 0.
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (!until.empty() && slurp(out_file).find(until) != std::string::npos) {
      running = true;
    } else if (std::chrono::steady_clock::now() > deadline) {
      // ADD_FAILURE fails the test without leaving the function, so the process is still killed
      // and reaped and its output returned.
      ADD_FAILURE() << "pellum-node did not exit in time";
      running = true;
    }
    if (running) {
      kill(-pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // running is tested first because wstatus then describes our own SIGKILL. Otherwise exit(2)
  // gives 2 and a crash by SIGSEGV gives -1.
  r.status = running ? kRunning : WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = slurp(out_file);
  r.err = slurp(err_file);
  // Old output has to go: the next run in the same directory could otherwise find `until` in it
  // before the child truncates the file, and kill the node too early.
  fs::remove(out_file);
  fs::remove(err_file);
  return r;
}

// Start-up got past configuration and identity: it exited 0 or is running.
bool started(const Outcome& r) { return r.status == 0 || r.status == kRunning; }

// Keeps a node that starts for real on loopback and away from the built-in peers.
const std::vector<std::string> kLocal = {"--listen-addr", "/ip4/127.0.0.1/tcp/0", "--no-default-bootstrap"};
// Serves as the `until` text, so the identity line the tests look for has to be printed before it:
// run may kill the node as soon as this appears.
constexpr const char* kStarted = "Pellum node starting";

// Each test gets a fresh directory, while the runs within one test share it, which lets a second
// run find the first one's key.
class Cli : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pellum-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The temporary stream closes at the end of the statement, so the bytes are written out before a
  // node is run. The tests count 32 bytes as a valid key.
  void write_key(size_t n) {
    std::ofstream(dir_ / "pellum-identity.key", std::ios::binary) << std::string(n, 'k');
  }
  fs::path dir_;
};

constexpr const char* kUsageTail = "\n\nUsage: pellum-node [OPTIONS]\n\nFor more information, try '--help'.\n";

TEST_F(Cli, UsageErrorsExitTwoBeforeTheKeyFileIsRead) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string stderr_text;
  } cases[] = {
      {{"--version"}, {}, "error: unexpected argument '--version' found"},
      {{"serve"}, {}, "error: unexpected argument 'serve' found"},
      {{"--hostng"}, {}, "error: unexpected argument '--hostng' found\n\n  tip: a similar argument exists: '--hosting'"},
      {{}, {{"PELLUM_HOSTING", "yes"}}, "error: invalid value 'yes' for '--hosting'\n  [possible values: true, false]"},
      {{"--hosting", "--hosting"}, {}, "error: the argument '--hosting' cannot be used multiple times"},
      {{"--api-addr", "127.0.0.1:1", "--api-addr", "127.0.0.1:2"}, {},
       "error: the argument '--api-addr <API_ADDR>' cannot be used multiple times"},
      {{"--registry-8004-min-tier", "256"}, {},
       "error: invalid value '256' for '--registry-8004-min-tier <REGISTRY_8004_MIN_TIER>': 256 is not in 0..=255"},
      {{"--keypair-path"}, {}, "error: a value is required for '--keypair-path <KEYPAIR_PATH>' but none was supplied"},
      {{"--relay-server=false"}, {}, "error: unexpected value 'false' for '--relay-server' found; no more were expected"},
  };
  for (const auto& c : cases) {
    write_key(5);  // would be an exit-1 error if it were read
    // No `until` is passed: a node that started in spite of the bad arguments would run into the
    // 20 s limit and fail the test.
    auto r = run(dir_, c.args, c.env);
    EXPECT_EQ(r.status, 2) << c.stderr_text;
    EXPECT_EQ(r.err, c.stderr_text + kUsageTail);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(dir_ / "pellum-identity.key"), "kkkkk");
  }
}

TEST_F(Cli, HelpExitsZeroAndHidesSecrets) {
  std::map<std::string, std::string> env = {{"PELLUM_API_SECRET", "hunter2"},
                                            {"PELLUM_AGGREGATOR_SECRET", "hunter3"},
                                            {"PELLUM_AGGREGATOR_URL", "https://agg.example"}};
  for (const char* flag : {"-h", "--help"}) {
    auto r = run(dir_, {flag}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Pellum mesh node\n\nUsage: pellum-node [OPTIONS]\n")) << r.out;
    // Both secrets begin with "hunter", so one search covers them. The aggregator URL is not
    // treated as a secret, and its value is expected below.
    EXPECT_EQ(r.out.find("hunter"), std::string::npos);
    EXPECT_NE(r.out.find("[env: PELLUM_API_SECRET]"), std::string::npos);
    EXPECT_NE(r.out.find("[env: PELLUM_AGGREGATOR_URL=https://agg.example]"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "pellum-identity.key"));
  }
}

TEST_F(Cli, FirstStartCreatesTheKeyAndTheNextLoadsIt) {
  auto first = run(dir_, kLocal, {{"NO_COLOR", "1"}}, kStarted);
  EXPECT_TRUE(started(first)) << first.status << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_NE(first.out.find(" INFO pellum_node::identity: Generated new identity, saved to \"pellum-identity.key\" peer_id=12D3KooW"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find(" INFO pellum_node: Pellum node starting agent_id="), std::string::npos) << first.out;
  EXPECT_EQ(fs::file_size(dir_ / "pellum-identity.key"), 32u);
  // Masking to the permission bits and comparing for equality demands exactly 0600; 0640 would
  // fail.
  EXPECT_EQ(fs::status(dir_ / "pellum-identity.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto second = run(dir_, kLocal, {{"NO_COLOR", "1"}}, kStarted);
  EXPECT_TRUE(started(second));
  auto agent = [](const std::string& out) {
    auto at = out.find("agent_id=");
    // 9 is the length of "agent_id=" and 64 the number of id characters kept after it.
    return at == std::string::npos ? std::string() : out.substr(at, 9 + 64);
  };
  EXPECT_NE(second.out.find("Loaded identity from \"pellum-identity.key\""), std::string::npos) << second.out;
  EXPECT_EQ(agent(second.out), agent(first.out));
  // Without this check, two runs that both lack the field would compare equal as "" and pass.
  EXPECT_NE(agent(first.out), "");
}

TEST_F(Cli, KeyFileFailuresExitOne) {
  // One byte short of a valid key. The file must also survive unchanged, not be replaced by a
  // newly generated identity.
  write_key(31);
  auto r = run(dir_, kLocal, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid key file: expected 32 bytes\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(dir_ / "pellum-identity.key"), std::string(31, 'k'));

  fs::create_directory(dir_ / "d");
  r = run(dir_, {"--keypair-path", "d"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Is a directory (os error 21)\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "d"));

  r = run(dir_, {"--keypair-path=no/such/dir/k"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
}

// The log filter and colour come from the environment.
TEST_F(Cli, LoggingFollowsTheEnvironment) {
  // A key of valid length is there beforehand, so the line to look for is "Loaded identity from"
  // and not the one about generating it.
  write_key(32);
  // The cases pin two finer points: an empty NO_COLOR counts as unset, and switching off the
  // identity target leaves the start line in place.
  struct Case {
    std::map<std::string, std::string> env;
    bool identity_line;
    bool colour;
  } cases[] = {
      {{}, true, true},
      {{{"NO_COLOR", ""}}, true, true},
      {{{"NO_COLOR", "1"}}, true, false},
      {{{"NO_COLOR", "1"}, {"PELLUM_LOG", "pellum_node=nonsense"}}, true, false},  // invalid: the default
      {{{"NO_COLOR", "1"}, {"PELLUM_LOG", "pellum_node::identity=off,pellum_node=info"}}, false, false},
  };
  for (const auto& c : cases) {
    auto r = run(dir_, kLocal, c.env, kStarted);
    EXPECT_TRUE(started(r)) << r.err;
    EXPECT_NE(r.out.find(kStarted), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Loaded identity from") != std::string::npos, c.identity_line) << r.out;
    EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, c.colour) << r.out;
  }
}

}  // namespace

namespace {

// A task log that is not a sound database stops the node before it listens,
// and the file stays exactly as it was; one that cannot be opened only warns.
TEST_F(Cli, DamagedTaskLogStopsStartUp) {
  const std::string garbage = "not a database, but someone's data\n";
  std::ofstream(dir_ / "tasks.db", std::ios::binary) << garbage;
  auto args = kLocal;
  args.insert(args.end(), {"--task-log-path", "tasks.db"});
  auto r = run(dir_, args, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: task log at tasks.db is damaged; it was left as it is (repair it or move it aside)\n\n"
            "Caused by:\n    file is not a database\n");
  EXPECT_EQ(slurp(dir_ / "tasks.db"), garbage);
  // SQLite names its write-ahead log this way; none may appear beside a file that is to be left
  // alone.
  EXPECT_FALSE(fs::exists(dir_ / "tasks.db-wal"));

  // Starts again from kLocal so that --task-log-path is not given twice.
  args = kLocal;
  args.insert(args.end(), {"--task-log-path", "missing/tasks.db"});
  // This run waits for a different text than kStarted; the warning checked below has to be in the
  // output by the time it appears.
  r = run(dir_, args, {{"NO_COLOR", "1"}}, "Pellum bootstrap multiaddr");
  EXPECT_TRUE(started(r)) << r.status << r.err;
  EXPECT_NE(r.out.find("WARN pellum_node::node: Failed to open task log at missing/tasks.db: unable to open database file"),
            std::string::npos)
      << r.out;
}

}  // namespace
