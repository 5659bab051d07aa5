// A scratch workspace directory for the workspace route tests, with a
// harness whose API state points at it, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "node_loop_fake.hpp"

namespace api_test {

namespace fs = std::filesystem;

inline const std::string kWorkspaceSecret = "s3cret";
inline const std::string kWorkspaceReadKey = "reader";

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

struct WorkspaceFixture : ::testing::Test {
  // Each test gets its own directory: "base/ws" is the workspace, "base/outside"
  // stands for the rest of the machine.
  fs::path base = fs::temp_directory_path() /
                  ("workspace_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path ws = base / "ws";
  fs::path outside = base / "outside";
  std::unique_ptr<ApiHarness> h;

  void SetUp() override {
    fs::remove_all(base);
    fs::create_directories(outside);
    h = harness(ws);
  }
  void TearDown() override {
    h.reset();
    fs::remove_all(base);
  }

  static std::unique_ptr<ApiHarness> harness(std::optional<fs::path> workspace) {
    return std::make_unique<ApiHarness>(with_config(
        {.api_secret = kWorkspaceSecret, .api_read_keys = {kWorkspaceReadKey}, .skill_workspace = std::move(workspace)}));
  }

  // "<status> <body>" of one call, for exact comparisons.
  std::string answer(api::Handler handler, api::Request req) { return answer(*h, handler, std::move(req)); }
  static std::string answer(ApiHarness& harness, api::Handler handler, api::Request req) {
    api::Response r = harness.call(handler, std::move(req));
    return std::to_string(r.status) + " " + r.body;
  }
};

}  // namespace api_test
