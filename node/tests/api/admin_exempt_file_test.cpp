#include "api/admin_exempt_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/durable_file.hpp"
#include "base/hex.hpp"

namespace {

namespace fs = std::filesystem;

api::ExemptAgentId id_of(uint8_t fill) {
  api::ExemptAgentId id{};
  id.fill(fill);
  return id;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class ExemptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("exempt_test_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / api::kExemptAgentsFile;
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  size_t entries_in_dir() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
  fs::path path_;
};

TEST_F(ExemptFile, SurvivesARestart) {
  api::ExemptAgentSet ids{id_of(0xAB), id_of(0x01)};
  api::save_exempt_agents(path_, ids);
  api::ExemptAgentSet reloaded;
  api::load_exempt_agents(path_, reloaded);
  EXPECT_EQ(reloaded, ids);
  // Only the file itself is left behind, no temporary.
  EXPECT_EQ(entries_in_dir(), 1u);
}

TEST_F(ExemptFile, TextIsCompactLowerCaseArray) {
  api::save_exempt_agents(path_, {});
  EXPECT_EQ(read_file(path_), "[]");
  api::save_exempt_agents(path_, {id_of(0xAB)});
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(read_file(path_), "[\"" + hex + "\"]");
}

// A disk that fills up half way through the write: the file size limit makes
// the write of the new text fail after its first bytes.
TEST_F(ExemptFile, FullDiskKeepsTheOldFile) {
  api::save_exempt_agents(path_, {id_of(1)});
  const std::string before = read_file(path_);
  ASSERT_EQ(before.size(), 68u);

  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 100;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const auto written = base::write_file_atomically(path_, api::exempt_agents_json({id_of(1), id_of(2), id_of(3)}));
  api::save_exempt_agents(path_, {id_of(1), id_of(2), id_of(3)});  // only warns
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_FALSE(written.has_value());
  EXPECT_EQ(read_file(path_), before);
  EXPECT_EQ(entries_in_dir(), 1u);  // the partial temporary file is gone
  api::ExemptAgentSet reloaded;
  api::load_exempt_agents(path_, reloaded);
  EXPECT_EQ(reloaded, api::ExemptAgentSet{id_of(1)});
}

TEST_F(ExemptFile, MissingDirectoryOnlyWarns) {
  EXPECT_FALSE(base::write_file_atomically(dir_ / "no" / "such.json", "[]").has_value());
  api::save_exempt_agents(dir_ / "no" / "such.json", {id_of(1)});
  EXPECT_EQ(entries_in_dir(), 0u);
}

TEST_F(ExemptFile, LoadSkipsWhatIsNotAnId) {
  const std::string good = std::string(64, 'A');
  const struct {
    std::string text;
    size_t loaded;
  } cases[] = {
      {"[\"" + good + "\"]", 1},                                       // upper case accepted
      {"[\"" + good + "\",\"" + good + "\"]", 1},                      // repeated
      {"[\"" + good + "\",\"abc\",\"" + std::string(62, 'a') + "\",\"0x" + std::string(64, 'a') + "\"]", 1},
      {"[\"" + good + "\",5]", 0},                                     // not an array of texts
      {"{\"a\":1}", 0},
      {"[\"" + good + "\"", 0},                                        // truncated
      {"", 0},
  };
  for (const auto& c : cases) {
    write_file(path_, c.text);
    api::ExemptAgentSet ids;
    api::load_exempt_agents(path_, ids);
    EXPECT_EQ(ids.size(), c.loaded) << c.text;
  }
  api::ExemptAgentSet none;
  api::load_exempt_agents(dir_ / "missing.json", none);
  EXPECT_TRUE(none.empty());
}

// The file is read at start-up on the node's thread: a FIFO in its place
// (even one with a writer that never stops) or a file past the bound adds
// nothing and returns at once, with a warning, instead of stopping the start.
TEST_F(ExemptFile, LoadTakesOnlyABoundedRegularFile) {
  const std::string one = "[\"" + std::string(64, 'a') + "\"]";
  std::string huge = "[\"" + std::string(64, 'b') + "\"";
  while (huge.size() <= api::kMaxExemptFileBytes) huge += ",\"" + std::string(64, 'c') + "\"";
  huge += "]";
  const struct {
    const char* what;
    std::function<void()> make;
    size_t loaded;
  } cases[] = {
      {"a regular file", [&] { write_file(path_, one); }, 1},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, 0},
      {"a device", [&] { fs::create_symlink("/dev/zero", path_); }, 0},
      {"past the bound", [&] { write_file(path_, huge); }, 0},
  };
  for (const auto& c : cases) {
    fs::remove(path_);
    c.make();
    // A writer keeps a FIFO open: a read that waited for its end would hang.
    const int writer = fs::is_fifo(path_) ? ::open(path_.c_str(), O_RDWR | O_CLOEXEC) : -1;
    api::ExemptAgentSet ids;
    api::load_exempt_agents(path_, ids);
    EXPECT_EQ(ids.size(), c.loaded) << c.what;
    if (writer >= 0) ::close(writer);
  }
}

// A save is a rewrite: it keeps the mode the operator gave the file, and a
// file it creates is the node's alone.
TEST_F(ExemptFile, SaveKeepsTheFileMode) {
  auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st.st_mode & 0777;
  };
  api::save_exempt_agents(path_, {id_of(1)});
  EXPECT_EQ(mode(), 0600u);
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  api::save_exempt_agents(path_, {id_of(2)});
  EXPECT_EQ(mode(), 0640u);
}

}  // namespace
