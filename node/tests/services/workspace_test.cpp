#include "services/workspace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

struct WorkspaceTree : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("workspace_tree_" + std::to_string(::getpid()));
  void SetUp() override { fs::remove_all(root); }
  void TearDown() override { fs::remove_all(root); }
};

// A tree deeper than the removal walks is refused instead of exhausting
// descriptors; one at the limit goes.
TEST_F(WorkspaceTree, RemovalDepthIsBounded) {
  services::Workspace ws(root);
  for (int depth : {services::Workspace::kMaxRemoveDepth, services::Workspace::kMaxRemoveDepth + 1}) {
    ASSERT_TRUE(ws.write_skill("deep", "x"));
    fs::path p = root / "skills" / "deep";
    for (int i = 0; i < depth; ++i) p /= "d";
    fs::create_directories(p);
    auto removed = ws.remove_skill("deep");
    if (depth == services::Workspace::kMaxRemoveDepth) {
      EXPECT_TRUE(removed) << removed.error().error.message();
      EXPECT_FALSE(fs::exists(root / "skills" / "deep"));
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().fault, services::WorkspaceFault::remove);
      EXPECT_EQ(removed.error().error.message(), "directory tree too deep to remove");
    }
  }
}

// A relative root resolves against the working directory.
TEST_F(WorkspaceTree, RelativeRoot) {
  fs::create_directories(root);
  const fs::path saved = fs::current_path();
  fs::current_path(root);
  services::Workspace ws("rel");
  EXPECT_TRUE(ws.write_skill("a", "x"));
  EXPECT_TRUE(ws.write_file(services::AgentFile::memory, "m"));
  fs::current_path(saved);
  EXPECT_TRUE(fs::exists(root / "rel" / "skills" / "a" / "SKILL.toml"));
  EXPECT_EQ(services::Workspace(root / "rel").read_file(services::AgentFile::memory).value_or("?"), "m");
  EXPECT_EQ(services::Workspace(root / "rel").list_skills(), std::vector<std::string>{"a"});
}

}  // namespace
