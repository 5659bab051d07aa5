#include "base/durable_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct DurableFile : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("durable_file_" + std::to_string(::getpid()));
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir / "inside");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::size_t entries(const fs::path& d) { return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), {})); }
};

TEST_F(DurableFile, ReplacesTheWholeContent) {
  ASSERT_TRUE(base::write_file_atomically(dir / "f", "a long first text"));
  ASSERT_TRUE(base::write_file_atomically(dir / "f", "short"));
  EXPECT_EQ(read_file(dir / "f"), "short");
  ASSERT_TRUE(base::write_file_atomically(dir / "f", ""));
  EXPECT_EQ(read_file(dir / "f"), "");
  EXPECT_EQ(entries(dir), 2u);  // "f" and "inside": no temporary left
}

// A link at the target is replaced by the file: writing never lands where
// the link points.
TEST_F(DurableFile, ReplacesALinkInsteadOfFollowingIt) {
  { std::ofstream(dir / "inside" / "target") << "untouched"; }
  fs::create_symlink(dir / "inside" / "target", dir / "link");
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d);
  ASSERT_TRUE(base::write_file_atomically_at(d.get(), "link", "new"));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "link"), "new");
  EXPECT_EQ(read_file(dir / "inside" / "target"), "untouched");
}

TEST_F(DurableFile, Failures) {
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d);
  for (const char* name : {"", ".", "..", "inside/x", "/etc/passwd"}) {
    auto st = base::write_file_atomically_at(d.get(), name, "x");
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), "not a file name: '" + std::string(name) + "'");
  }
  // A directory in the file's place: the rename fails and the temporary goes.
  auto st = base::write_file_atomically(dir / "inside", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Is a directory (os error 21)");
  st = base::write_file_atomically(dir / "missing" / "f", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(entries(dir), 1u);
  EXPECT_EQ(entries(dir / "inside"), 0u);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A rewrite keeps the permission bits of the file it replaces (an operator's
// 0600 must not become world-readable); what the helper creates is 0600,
// whatever the process's umask lets through.
TEST_F(DurableFile, KeepsTheModeOfTheFileItReplaces) {
  const mode_t saved_umask = ::umask(022);
  const struct {
    const char* name;
    int before;  // -1: no file yet; -2: a link to a 0644 file
    mode_t after;
  } cases[] = {
      {"private", 0600, 0600}, {"group", 0640, 0640},  {"open", 0644, 0644},
      {"odd", 0604, 0604},     {"setid", 04755, 0755}, {"new", -1, 0600},
      {"link", -2, 0600},
  };
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d);
  for (const auto& c : cases) {
    const fs::path p = dir / c.name;
    if (c.before >= 0) {
      { std::ofstream(p) << "old"; }
      ASSERT_EQ(::chmod(p.c_str(), static_cast<mode_t>(c.before)), 0);
    } else if (c.before == -2) {
      { std::ofstream(dir / "inside" / "shared") << "old"; }
      ::chmod((dir / "inside" / "shared").c_str(), 0644);
      fs::create_symlink(dir / "inside" / "shared", p);
    }
    ASSERT_TRUE(base::write_file_atomically_at(d.get(), c.name, "new")) << c.name;
    EXPECT_EQ(read_file(p), "new") << c.name;
    EXPECT_EQ(mode_of(p), c.after) << c.name << std::oct << " got " << mode_of(p);
  }
  EXPECT_EQ(mode_of(dir / "inside" / "shared"), 0644u) << "a link's target is left alone";
  ::umask(saved_umask);
}

// Run as root, the node hands the replaced file's owner and group on; the
// agent runtime's user keeps its own files.
TEST_F(DurableFile, RootKeepsTheOwnerOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const fs::path p = dir / "owned";
  { std::ofstream(p) << "old"; }
  ASSERT_EQ(::chown(p.c_str(), 65534, 65533), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(base::write_file_atomically(p, "new"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_TRUE(base::write_file_atomically(dir / "fresh", "x"));
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "a new file is the node's own";
}

// What `command` prints, and whether it exited 0.
std::pair<std::string, bool> run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {"popen failed", false};
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  return {out, ::pclose(pipe) == 0};
}

// A rewrite keeps the replaced file's POSIX access ACL: with the ACL
// dropped, the group would get the ACL mask's bits (a 0600 file granting
// one other user read-write would come back group read-write). A file
// without an ACL stays without one, and a new file gets none.
TEST_F(DurableFile, KeepsTheAccessAclOfTheFileItReplaces) {
  const fs::path probe = dir / "probe";
  { std::ofstream(probe) << "x"; }
  if (auto [out, ok] = run_command("setfacl -m u:1234:rw- '" + probe.string() + "'"); !ok) {
    if (out.find("Operation not supported") != std::string::npos)
      GTEST_SKIP() << "the file system of " << dir << " keeps no ACLs: " << out;
    FAIL() << "setfacl (the acl package): " << out;
  }
  const auto acl_of = [](const fs::path& p) { return run_command("getfacl -c '" + p.string() + "'").first; };
  const struct {
    const char* name;
    const char* acl;  // setfacl's --set text; "" for none
    mode_t mode;      // before any ACL
  } cases[] = {
      {"one-user", "u::rw-,u:1234:rw-,g::---,o::---", 0600},
      {"group-and-user", "u::rw-,u:1234:r--,g::r--,g:4321:rw-,m::r--,o::---", 0640},
      {"plain", "", 0640},
  };
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / c.name;
    { std::ofstream(p) << "old"; }
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    if (*c.acl) {
      ASSERT_TRUE(run_command("setfacl --set '" + std::string(c.acl) + "' '" + p.string() + "'").second);
    }
    const std::string before = acl_of(p);
    const mode_t mode_before = mode_of(p);
    ASSERT_TRUE(base::write_file_atomically_at(d.get(), c.name, "new"));
    EXPECT_EQ(read_file(p), "new");
    EXPECT_EQ(acl_of(p), before);
    EXPECT_EQ(mode_of(p), mode_before) << std::oct << mode_of(p);
  }
  // The grant itself is there, and the group still has nothing.
  EXPECT_NE(acl_of(dir / "one-user").find("user:1234:rw-"), std::string::npos);
  EXPECT_NE(acl_of(dir / "one-user").find("group::---"), std::string::npos);
  ASSERT_TRUE(base::write_file_atomically(dir / "fresh", "x"));
  EXPECT_EQ(acl_of(dir / "fresh").find("user:1234"), std::string::npos);
  EXPECT_EQ(mode_of(dir / "fresh"), 0600u);
}

// Only regular files are read, and never past the bound: a FIFO answers at
// once (no wait for a writer), a device is not read endlessly.
TEST_F(DurableFile, BoundedReadsTakeRegularFilesOnly) {
  { std::ofstream(dir / "eight") << "12345678"; }
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A FIFO with a writer that never stops: still refused, nothing read.
  base::UniqueFd writer(::open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer);
  ASSERT_EQ(::write(writer.get(), "data", 4), 4);
  fs::create_symlink("/dev/zero", dir / "zero");
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  using K = base::FileErrc;
  const struct {
    const char* name;
    std::size_t limit;
    std::string text;  // the content, when it is read
    K kind;            // else the kind of the refusal
    std::string message;
  } cases[] = {
      {"eight", 8, "12345678", {}, ""},
      {"eight", 100, "12345678", {}, ""},
      {"eight", 7, "", K::too_large, "larger than the read limit of 7 bytes"},
      {"missing", 8, "", K::not_found, "No such file or directory (os error 2)"},
      {"inside", 8, "", K::not_regular, "a directory"},
      {"fifo", 8, "", K::not_regular, "a FIFO"},
      {"zero", 8, "", K::not_regular, "a character device"},
      {"sock", 8, "", K::io, "No such device or address (os error 6)"},  // a socket cannot be opened
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = base::read_regular_file(dir / c.name, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

// The bound holds whatever the size said: a regular file that reports 0
// bytes (as /proc files do) and then yields more is cut off past the bound.
TEST_F(DurableFile, BoundedReadStopsPastTheLimitWhateverTheSizeSaid) {
  ASSERT_EQ(fs::file_size("/proc/self/status"), 0u);
  auto r = base::read_regular_file("/proc/self/status", 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::FileErrc::too_large);
  auto whole = base::read_regular_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_NE(whole->find("Uid:"), std::string::npos);
}

}  // namespace
