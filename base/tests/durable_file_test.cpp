#include "base/durable_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
