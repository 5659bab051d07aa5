/*
 * Runs the add, list and remove handlers for exempt agent ids, checking their replies and the JSON
 * array kept on disk. The fixture gives each test an empty directory that doubles as the log
 * directory. Its start() loads the id set from the file there and then builds the state around
 * that set, so a second start() stands for a restart that knows just what the file kept. One test
 * follows ids through a restart and their removal, and the other checks that refused requests
 * write no file.
 */
#include "routes/admin_exempt.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "node_loop_fake.hpp"

namespace {

namespace fs = std::filesystem;
using api_test::ApiHarness;

using api_test::kSecret;

struct AdminExempt : ::testing::Test {
  // The process id in the name keeps test programs running at the same time out of each other's
  // directory. Tests of one process share the path, which is why SetUp clears it first.
  fs::path dir = fs::temp_directory_path() / ("admin_exempt_" + std::to_string(::getpid()));
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A node start: the set from the file, then the state around it.
  std::unique_ptr<ApiHarness> start() {
    // On a first start there is no file yet, and the set is then expected to stay empty.
    auto set = std::make_shared<api::ExemptAgents>();
    api::load_exempt_agents(dir / api::kExemptAgentsFile, set->ids);
    // The file sits in the log directory.
    api::ApiStateOptions o = api_test::with_config({.log_dir = dir, .api_secret = kSecret});
    o.exempt_agents = set;
    return std::make_unique<ApiHarness>(std::move(o));
  }
  // A missing file gives an empty string, which differs from the "[]" of a file holding an empty
  // set.
  std::string file() {
    std::ifstream in(dir / api::kExemptAgentsFile);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

api::Request remove_req(std::string id, std::optional<std::string> token = kSecret) {
  api::Request r = api_test::get("/admin/exempt/" + id, std::move(token));
  r.method = "DELETE";
  // The id is moved from here, so the path above has to be built first.
  r.path_params = {{"agent_id", std::move(id)}};
  return r;
}

TEST_F(AdminExempt, SurvivesARestartOfTheState) {
  const std::string upper(64, 'A');
  const std::string lower(64, 'a');
  {
    auto h = start();
    api::Response r = h->call(api::admin_exempt_add, api_test::json_post("/admin/exempt", "{\"agent_id\":\"" + upper + "\"}", kSecret));
    EXPECT_EQ(r.status, 200u);
    // The reply repeats the id as it was sent, in upper case, while the file stores it in lower
    // case.
    EXPECT_EQ(r.body, "{\"agent_id\":\"" + upper + "\",\"ok\":true}");
    r = h->call(api::admin_exempt_add, api_test::json_post("/admin/exempt", "{\"agent_id\":\"" + lower + "\"}", kSecret));
    EXPECT_EQ(r.status, 200u);
    r = h->call(api::admin_exempt_add,
                api_test::json_post("/admin/exempt", "{\"agent_id\":\"" + std::string(64, 'b') + "\"}", kSecret));
    // Three adds leave two entries, because the upper and lower case spellings are one id.
    EXPECT_EQ(file(), "[\"" + lower + "\",\"" + std::string(64, 'b') + "\"]");
  }
  // The first harness ended with the block above, so these ids can come from the file alone.
  auto h = start();
  api::Response r = h->call(api::admin_exempt_list, api_test::get("/admin/exempt", kSecret));
  EXPECT_EQ(r.body, "{\"count\":2,\"exempt_agents\":[\"" + lower + "\",\"" + std::string(64, 'b') + "\"]}");
  for (int i = 0; i < 2; ++i) {  // removing an absent id is fine too
    // An upper case id removes the entry stored in lower case; the second round finds nothing and
    // gets the same reply.
    r = h->call(api::admin_exempt_remove, remove_req(std::string(64, 'B')));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true})");
  }
  h->call(api::admin_exempt_remove, remove_req(lower));
  EXPECT_EQ(h->call(api::admin_exempt_list, api_test::get("/admin/exempt", kSecret)).body,
            R"({"count":0,"exempt_agents":[]})");
  EXPECT_EQ(file(), "[]");
}

TEST_F(AdminExempt, Refusals) {
  auto h = start();
  // The body "{}" with a wrong token gets 401, not 400, so the token is checked before the fields.
  // Hex is checked before length: 63 digits are no whole number of bytes and count as invalid hex,
  // while 62 digits decode to 31 bytes and fail on length. A "0x" prefix is not accepted.
  const struct {
    api::Handler handler;
    api::Request req;
    unsigned status;
    std::string body;
  } cases[] = {
      {api::admin_exempt_add, api_test::json_post("/admin/exempt", "{", kSecret), 400,
       "Failed to parse the request body as JSON"},
      {api::admin_exempt_add, api_test::json_post("/admin/exempt", "{}", "wrong"), 401, R"({"error":"unauthorized"})"},
      {api::admin_exempt_add, api_test::json_post("/admin/exempt", R"({"agent_id":5})", kSecret), 400,
       R"({"error":"agent_id required"})"},
      {api::admin_exempt_add, api_test::json_post("/admin/exempt", R"(["x"])", kSecret), 400,
       R"({"error":"agent_id required"})"},
      {api::admin_exempt_add, api_test::json_post("/admin/exempt", "{\"agent_id\":\"" + std::string(63, 'a') + "\"}", kSecret),
       400, R"({"error":"invalid hex"})"},
      {api::admin_exempt_add,
       api_test::json_post("/admin/exempt", "{\"agent_id\":\"0x" + std::string(64, 'a') + "\"}", kSecret), 400,
       R"({"error":"invalid hex"})"},
      {api::admin_exempt_add, api_test::json_post("/admin/exempt", "{\"agent_id\":\"" + std::string(62, 'a') + "\"}", kSecret),
       400, R"x({"error":"agent_id must be 32 bytes (64 hex chars)"})x"},
      {api::admin_exempt_remove, remove_req(std::string(62, 'a')), 400,
       R"x({"error":"agent_id must be 32 bytes (64 hex chars)"})x"},
      {api::admin_exempt_remove, remove_req(std::string(64, 'a'), "wrong"), 401, R"({"error":"unauthorized"})"},
      {api::admin_exempt_list, api_test::get("/admin/exempt"), 401, R"({"error":"unauthorized"})"},
  };
  for (const auto& c : cases) {
    api::Response r = h->call(c.handler, c.req);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Compares just the start of the body, so the parse error may go on with details of its own.
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
  }
  EXPECT_FALSE(fs::exists(dir / api::kExemptAgentsFile));
}

}  // namespace
