/*
 * Tests the workspace on a real directory tree: writing, reading, listing and removing skills and
 * agent files, and the error each refusal carries. A test arranges the tree with plain filesystem
 * calls, calls one operation, then checks the error's kind and, where a lower step failed, its
 * cause. Links and misplaced files are set up so that just one rule can refuse the call.
 */
#include "services/workspace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "base/durable_file.hpp"

namespace {

namespace fs = std::filesystem;

// SetUp only clears the root and does not create it, since some cases need a workspace that does
// not exist yet. The name holds just the process id, so tests in one process reuse the path one
// after another.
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
    // Creates the skill again for each pass; the first pass, at the limit, has removed it.
    ASSERT_TRUE(ws.write_skill("deep", "x"));
    fs::path p = root / "skills" / "deep";
    // Puts that many nested directories below the skill's own directory, so the limit counts
    // levels under it.
    for (int i = 0; i < depth; ++i) p /= "d";
    fs::create_directories(p);
    auto removed = ws.remove_skill("deep");
    if (depth == services::Workspace::kMaxRemoveDepth) {
      EXPECT_TRUE(removed) << removed.error().to_string();
      EXPECT_FALSE(fs::exists(root / "skills" / "deep"));
    } else {
      ASSERT_FALSE(removed);
      // The kind says only that removal failed; the reason is in the cause.
      EXPECT_EQ(removed.error().kind(), services::WorkspaceErrc::remove);
      ASSERT_NE(removed.error().cause(), nullptr);
      EXPECT_EQ(removed.error().cause()->message(), "directory tree too deep to remove");
    }
  }
}

// A relative root resolves against the working directory.
TEST_F(WorkspaceTree, RelativeRoot) {
  fs::create_directories(root);
  const fs::path saved = fs::current_path();
  // The working directory belongs to the whole process, so it is saved first and restored before
  // the checks, which use absolute paths.
  fs::current_path(root);
  services::Workspace ws("rel");
  EXPECT_TRUE(ws.write_skill("a", "x"));
  // Has to follow write_skill, which creates the workspace directory; write_file alone fails
  // without one, as a case in FailureKinds shows.
  EXPECT_TRUE(ws.write_file(services::AgentFile::memory, "m"));
  fs::current_path(saved);
  EXPECT_TRUE(fs::exists(root / "rel" / "skills" / "a" / "SKILL.toml"));
  // A failed read becomes "?" and shows up as a mismatch.
  EXPECT_EQ(services::Workspace(root / "rel").read_file(services::AgentFile::memory).value_or("?"), "m");
  EXPECT_EQ(services::Workspace(root / "rel").list_skills(), std::vector<std::string>{"a"});
}

// Each refusal carries the kind the routes answer by; a failure of a step
// below (the file read) keeps that step's error, and its kind, as the cause.
TEST_F(WorkspaceTree, FailureKinds) {
  using services::AgentFile;
  using services::WorkspaceErrc;
  // A read as a status: its text is not looked at here.
  auto read = [](AgentFile file) {
    // Captures the file by value because the returned function is called after read has ended.
    return [file](const services::Workspace& ws) -> base::Status {
      if (auto text = ws.read_file(file); !text) return std::unexpected(std::move(text.error()));
      return {};
    };
  };
  const fs::path outside = root / "outside";
  const fs::path ws_root = root / "ws";
  // Each row prepares a tree, makes one call and names the expected kind. The setups hold the
  // paths above by reference, so those must outlive the table.
  const struct {
    const char* name;
    std::function<void()> setup;
    std::function<base::Status(const services::Workspace&)> call;
    WorkspaceErrc kind;
    std::optional<base::FileErrc> cause;  // the kind of the cause, where the step below failed
  } cases[] = {
      {"remove without a workspace", [] {}, [](auto& ws) { return ws.remove_skill("a"); }, WorkspaceErrc::no_skills_dir,
       std::nullopt},
      {"remove a missing skill", [&] { fs::create_directories(ws_root / "skills"); },
       [](auto& ws) { return ws.remove_skill("a"); }, WorkspaceErrc::not_found, std::nullopt},
      {"remove through a skills link", [&] {
         // The skill really exists behind the link, so only the check against leaving the
         // workspace can refuse. The target is still under root, so TearDown clears it.
         fs::create_directories(ws_root);
         fs::create_directories(outside / "a");
         fs::create_directory_symlink(outside, ws_root / "skills");
       },
       [](auto& ws) { return ws.remove_skill("a"); }, WorkspaceErrc::outside_workspace, std::nullopt},
      {"remove a file in a skill's place", [&] {
         // Something named "a" is there but is not a directory, so the kind is remove and not
         // not_found.
         fs::create_directories(ws_root / "skills");
         std::ofstream(ws_root / "skills" / "a") << "x";
       },
       [](auto& ws) { return ws.remove_skill("a"); }, WorkspaceErrc::remove, std::nullopt},
      {"write through a skill link", [&] {
         fs::create_directories(ws_root / "skills");
         fs::create_directories(outside);
         fs::create_directory_symlink(outside, ws_root / "skills" / "a");
       },
       [](auto& ws) { return ws.write_skill("a", "x"); }, WorkspaceErrc::outside_workspace, std::nullopt},
      {"write where the workspace is a file", [&] {
         fs::create_directories(root);
         std::ofstream(ws_root) << "x";
       },
       [](auto& ws) { return ws.write_skill("a", "x"); }, WorkspaceErrc::create_dir, std::nullopt},
      {"write a file without a workspace", [] {},
       [](auto& ws) { return ws.write_file(AgentFile::persona, "x"); }, WorkspaceErrc::write, std::nullopt},
      {"write over a directory", [&] { fs::create_directories(ws_root / "MEMORY.md" / "d"); },
       [](auto& ws) { return ws.write_file(AgentFile::memory, "x"); }, WorkspaceErrc::write, std::nullopt},
      {"read a directory", [&] { fs::create_directories(ws_root / "MEMORY.md"); },
       read(AgentFile::memory), WorkspaceErrc::read,
       base::FileErrc::not_regular},
      {"read a file above the limit", [&] {
         // One byte above the limit, the smallest size that must be refused.
         fs::create_directories(ws_root);
         std::ofstream(ws_root / "MEMORY.md") << std::string(base::kMaxReadBackBytes + 1, 'm');
       },
       read(AgentFile::memory), WorkspaceErrc::read,
       base::FileErrc::too_large},
      {"read a file that is not UTF-8", [&] {
         // The byte FF never occurs in valid UTF-8. The file reads without trouble, so no file
         // error is expected as the cause.
         fs::create_directories(ws_root);
         std::ofstream(ws_root / "PERSONA.md") << "\xff";
       },
       read(AgentFile::persona), WorkspaceErrc::read,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left, since several setups need a path to be absent.
    fs::remove_all(root);
    c.setup();
    auto got = c.call(services::Workspace(ws_root));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().to_string();
    if (c.cause) {
      // Stops here if there is no cause, because the next line dereferences it.
      ASSERT_NE(got.error().cause(), nullptr);
      EXPECT_EQ(got.error().cause()->root_kind(), *c.cause) << got.error().to_string();
    }
  }
}

}  // namespace
