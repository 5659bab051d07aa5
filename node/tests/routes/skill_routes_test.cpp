/*
 * Drives the skill list, write, remove and install handlers and compares each answer as one
 * string, status first and body after it. The requests are built as JSON text, the handlers run
 * against a temporary workspace, and the tests then look at the disk to see what was stored,
 * deleted or left alone. Many tests plant links or plain files first, since the answers depend on
 * where a path really leads. The install tests add a TLS server, a resolver table and a downloader
 * that must be put into the node's state before a request is run.
 */
#include "routes/skill_routes.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "http/client.hpp"
#include "http/fake_server.hpp"
#include "http/run_client.hpp"
#include "http/test_ca.hpp"
#include "support/run_coroutine.hpp"
#include "services/skill_download.hpp"
#include "workspace_fixture.hpp"

namespace {

using api_test::kWorkspaceReadKey;
using api_test::kWorkspaceSecret;
using api_test::read_text;
using api_test::write_text;
namespace fs = std::filesystem;

// The raw string needs the delimiter j because the text itself holds a closing parenthesis
// followed by a quote, which would end a plain raw string early.
const std::string kNoWorkspace = R"j(503 {"error":"skill workspace not configured (--skill-workspace)"})j";

using api_test::b64;

// The name is pasted into the JSON unescaped, so a test name must not hold a quote or a backslash.
// The content may be any bytes, invalid UTF-8 included, because it travels as base64. Passing
// std::nullopt as the token builds a request without one.
api::Request write_req(std::string name, std::string content, std::optional<std::string> token = kWorkspaceSecret) {
  return api_test::json_post("/skill/write", R"({"name":")" + name + R"(","content_b64":")" + b64(content) + R"("})",
                             std::move(token));
}
api::Request skill_remove_req(std::string name, std::optional<std::string> token = kWorkspaceSecret) {
  return api_test::json_post("/skill/remove", R"({"name":")" + name + R"("})", std::move(token));
}
// Defaults to the read key, unlike the write and remove builders, because listing needs no more
// than read access.
api::Request list_req(std::optional<std::string> token = kWorkspaceReadKey) {
  return api_test::get("/skill/list", std::move(token));
}

struct SkillRoutes : api_test::WorkspaceFixture {};

// The first list runs before any skill exists and must answer 200 with an empty array. Removal
// treats the same state as an error (503), so the two handlers must not share that check blindly.
TEST_F(SkillRoutes, WriteStoresTheFileAsGivenAndListShowsIt) {
  EXPECT_EQ(answer(api::skill_list_handler, list_req()), R"(200 {"skills":[]})");
  // The two non-ASCII characters take two and three bytes in UTF-8, so a store that re-encoded or
  // cut the text would fail the comparison of bytes below.
  const std::string toml = "name = \"weather\"\n# caf\u00e9 \u2603\n";
  EXPECT_EQ(answer(api::skill_write_handler, write_req("weather", toml)), R"(200 {"name":"weather","ok":true})");
  EXPECT_EQ(read_text(ws / "skills" / "weather" / "SKILL.toml"), toml);
  // A second write replaces the content whole.
  EXPECT_EQ(answer(api::skill_write_handler, write_req("weather", "v2")), R"(200 {"name":"weather","ok":true})");
  EXPECT_EQ(read_text(ws / "skills" / "weather" / "SKILL.toml"), "v2");
  // Counts the directory entries. One means SKILL.toml alone, so whatever the write uses on its
  // way must be gone once it has answered.
  EXPECT_EQ(std::distance(fs::directory_iterator(ws / "skills" / "weather"), {}), 1);  // no temporary left
  EXPECT_EQ(answer(api::skill_list_handler, list_req(kWorkspaceSecret)), R"(200 {"skills":["weather"]})");
}

TEST_F(SkillRoutes, WriteRefusals) {
  // One character above the limit of 64, the smallest length that must be refused.
  const std::string too_long(65, 'a');
  // The three bad base64 bodies fail for different reasons: "YQ" lacks its padding, "YR==" has
  // non-zero bits left over after its single byte ("YQ==" is the proper form of that byte), and
  // "YW Jj" holds a space. A lenient decoder would accept some of them. The token cases use a good
  // body, so that the access check is what answers; the case "_x" without a token has a bad name
  // too and must still give 401.
  const struct {
    api::Request req;
    std::string answer;
  } cases[] = {
      {write_req("", "x"), R"(422 {"error":"skill name must be 1–64 chars"})"},
      {write_req(too_long, "x"), R"(422 {"error":"skill name must be 1–64 chars"})"},
      {write_req("_x", "x"), R"(422 {"error":"skill name must start with a letter or digit"})"},
      {write_req("../x", "x"),
       R"(422 {"error":"skill name may only contain lowercase letters, digits, hyphens, underscores"})"},
      {write_req("web", "x"), R"(422 {"error":"reserved skill name — cannot be overwritten via the API"})"},
      {api_test::json_post("/skill/write", R"({"name":"a","content_b64":"YQ"})", kWorkspaceSecret),
       R"(422 {"error":"content_b64 is not valid base64"})"},
      {api_test::json_post("/skill/write", R"({"name":"a","content_b64":"YR=="})", kWorkspaceSecret),
       R"(422 {"error":"content_b64 is not valid base64"})"},
      {api_test::json_post("/skill/write", R"({"name":"a","content_b64":"YW Jj"})", kWorkspaceSecret),
       R"(422 {"error":"content_b64 is not valid base64"})"},
      {write_req("a", ""), R"(422 {"error":"decoded content is empty"})"},
      {write_req("a", "ok\xff"), R"(422 {"error":"content is not valid UTF-8"})"},
      {write_req("a", "\xed\xa0\x80"), R"(422 {"error":"content is not valid UTF-8"})"},  // a surrogate
      // The body is read before the access check, the access check before the name.
      {api_test::json_post("/skill/write", R"({"name":"a"})", kWorkspaceSecret),
       "422 Failed to deserialize the JSON body into the target type: missing field `content_b64`"},
      {write_req("_x", "x", std::nullopt), R"(401 {"error":"unauthorized"})"},
      {write_req("a", "x", kWorkspaceReadKey), R"(401 {"error":"unauthorized"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(api::skill_write_handler, c.req), c.answer) << c.req.body;
  // The first 44 characters are the status and the fixed part of the message. What the JSON parser
  // adds after them is left unchecked.
  EXPECT_EQ(answer(api::skill_write_handler, api_test::json_post("/skill/write", "{")).substr(0, 44),
            "400 Failed to parse the request body as JSON");
  // Not even the workspace directory may appear, so every check has to come before the first
  // directory is made.
  EXPECT_FALSE(fs::exists(ws));
}

TEST_F(SkillRoutes, WithoutAWorkspace) {
  // A second node with no workspace; the fixture's own node is not used in this test.
  auto none = harness(std::nullopt);
  EXPECT_EQ(answer(*none, api::skill_list_handler, list_req()), kNoWorkspace);
  EXPECT_EQ(answer(*none, api::skill_write_handler, write_req("a", "x")), kNoWorkspace);
  EXPECT_EQ(answer(*none, api::skill_remove_handler, skill_remove_req("a")), kNoWorkspace);
  // A bad name is reported first.
  EXPECT_EQ(answer(*none, api::skill_write_handler, write_req("A", "x")).substr(0, 4), "422 ");
  // "web" is well formed but reserved, and removal applies that rule as well. Only the status is
  // compared, since the order of the checks is the point here.
  EXPECT_EQ(answer(*none, api::skill_remove_handler, skill_remove_req("web")).substr(0, 4), "422 ");
}

// Listing is looser than writing: "Not-Valid.Name" could not be written through the API and
// "empty" has no SKILL.toml, yet both are shown. The plain file and the link to a directory are
// left out.
TEST_F(SkillRoutes, ListShowsOnlyDirectoriesInByteOrder) {
  fs::create_directories(ws / "skills");
  for (const char* d : {"ab", "a_b", "a-b", "Not-Valid.Name", "empty"}) fs::create_directory(ws / "skills" / d);
  // The byte 0xff cannot occur in UTF-8. The name must still give valid JSON, so the answer
  // carries U+FFFD in its place.
  fs::create_directory(ws / "skills" / std::string("bad\xff"));
  write_text(ws / "skills" / "file", "x");
  fs::create_directory(outside / "linked");
  fs::create_directory_symlink(outside / "linked", ws / "skills" / "link");
  // Byte order puts 'N' (0x4e) before 'a' (0x61), and after the shared 'a' it puts '-' (0x2d)
  // before '_' (0x5f) before 'b' (0x62). A sort that follows a locale could give another order.
  EXPECT_EQ(answer(api::skill_list_handler, list_req()),
            "200 {\"skills\":[\"Not-Valid.Name\",\"a-b\",\"a_b\",\"ab\",\"bad\uFFFD\",\"empty\"]}");
  EXPECT_EQ(answer(api::skill_list_handler, list_req("wrong")), R"(401 {"error":"unauthorized"})");
  // A skills directory that is a link out of the workspace lists nothing.
  fs::remove_all(ws / "skills");
  // The directory "elsewhere" is there to be found: if the link were followed, its name would show
  // up in the list.
  fs::create_directories(outside / "skills" / "elsewhere");
  fs::create_directory_symlink(outside / "skills", ws / "skills");
  EXPECT_EQ(answer(api::skill_list_handler, list_req()), R"(200 {"skills":[]})");
}

TEST_F(SkillRoutes, RemoveTakesTheWholeSkill) {
  // An ASSERT, because the rest of the test builds on the directory that this write makes.
  ASSERT_EQ(answer(api::skill_write_handler, write_req("weather", "x")).substr(0, 3), "200");
  fs::create_directories(ws / "skills" / "weather" / "data" / "deep");
  write_text(ws / "skills" / "weather" / "data" / "deep" / "f", "x");
  // A link inside the skill is removed as a link; its target stays.
  write_text(outside / "keep", "keep");
  fs::create_symlink(outside / "keep", ws / "skills" / "weather" / "data" / "to-outside");
  // This link points at the whole outside directory. A recursive delete that followed it would
  // take "keep" along, which the read after the removal would show.
  fs::create_directory_symlink(outside, ws / "skills" / "weather" / "dir-outside");
  EXPECT_EQ(answer(api::skill_remove_handler, skill_remove_req("weather")), R"(200 {"name":"weather","ok":true})");
  EXPECT_FALSE(fs::exists(ws / "skills" / "weather"));
  EXPECT_EQ(read_text(outside / "keep"), "keep");
  EXPECT_EQ(answer(api::skill_remove_handler, skill_remove_req("weather")), R"(404 {"error":"skill 'weather' not found"})");
}

TEST_F(SkillRoutes, RemoveRefusals) {
  // No skills directory at all gives 503, while a missing skill in an existing directory gives
  // 404. This line must therefore run before the directory is created.
  EXPECT_EQ(answer(api::skill_remove_handler, skill_remove_req("a")), R"(503 {"error":"skills directory does not exist"})");
  fs::create_directories(ws / "skills");
  write_text(ws / "skills" / "plain", "x");
  fs::create_directory(outside / "target");
  write_text(outside / "target" / "f", "keep");
  fs::create_directory_symlink(outside / "target", ws / "skills" / "escape");
  // A relative target is resolved from the directory that holds the link: the first ".." leads to
  // the workspace and the second to its parent. It shows that refusing absolute targets alone
  // would not be enough.
  fs::create_directory_symlink("../../outside/target", ws / "skills" / "relative-escape");
  // The target would lie inside "skills" but does not exist, so the answer is 404 and not a
  // traversal error.
  fs::create_symlink("missing", ws / "skills" / "dangling");
  // Absolute links are refused even when they point inside: only links
  // that resolve beneath "skills" by themselves are followed.
  fs::create_directory(ws / "skills" / "kept");
  fs::create_directory_symlink(ws / "skills" / "kept", ws / "skills" / "absolute");
  // "plain" passes the name and path checks and fails only when the removal meets a file where it
  // needs a directory, hence the 500 with the system's own error text.
  const struct {
    std::string name;
    std::string answer;
  } cases[] = {
      {"escape", R"(400 {"error":"path traversal detected"})"},
      {"relative-escape", R"(400 {"error":"path traversal detected"})"},
      {"dangling", R"(404 {"error":"skill 'dangling' not found"})"},
      {"absolute", R"(400 {"error":"path traversal detected"})"},
      {"plain", R"j(500 {"error":"remove: Not a directory (os error 20)"})j"},
      {"web", R"(422 {"error":"reserved skill name — cannot be overwritten via the API"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(api::skill_remove_handler, skill_remove_req(c.name)), c.answer) << c.name;
  // A refused removal leaves the link itself in place, as well as what it points to.
  EXPECT_TRUE(fs::is_symlink(ws / "skills" / "escape"));
  EXPECT_EQ(read_text(outside / "target" / "f"), "keep");
  // No skill "a" exists, so 401 instead of 404 also shows that access is checked before the disk
  // is looked at.
  EXPECT_EQ(answer(api::skill_remove_handler, skill_remove_req("a", kWorkspaceReadKey)), R"(401 {"error":"unauthorized"})");

  // A link to another skill stays inside "skills": the link alone goes.
  fs::create_directory(ws / "skills" / "real");
  fs::create_directory_symlink("real", ws / "skills" / "alias");
  EXPECT_EQ(answer(api::skill_remove_handler, skill_remove_req("alias")), R"(200 {"name":"alias","ok":true})");
  // symlink_status looks at the link itself. A plain exists call follows links, so it would also
  // report false for a link left behind with its target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "skills" / "alias")));
  EXPECT_TRUE(fs::is_directory(ws / "skills" / "real"));

  // A skills directory that leads out of the workspace is refused whole.
  fs::remove_all(ws / "skills");
  fs::create_directories(outside / "skills" / "victim");
  fs::create_directory_symlink(outside / "skills", ws / "skills");
  EXPECT_EQ(answer(api::skill_remove_handler, skill_remove_req("victim")), R"(400 {"error":"path traversal detected"})");
  EXPECT_TRUE(fs::is_directory(outside / "skills" / "victim"));
}

// Links planted in the workspace never carry a write outside it.
TEST_F(SkillRoutes, WriteStaysInsideTheWorkspace) {
  fs::create_directories(ws / "skills");
  // The name "escape" is valid, so the path check has to stop this one. Following the link would
  // put SKILL.toml straight into the outside directory.
  fs::create_directory_symlink(outside, ws / "skills" / "escape");
  EXPECT_EQ(answer(api::skill_write_handler, write_req("escape", "x")), R"(400 {"error":"path traversal detected"})");
  EXPECT_FALSE(fs::exists(outside / "SKILL.toml"));

  // A SKILL.toml that is a link is written through while the link stays
  // inside "skills", and refused where it leads out.
  fs::create_directory(ws / "skills" / "tool");
  fs::create_directory(ws / "skills" / "shared");
  write_text(outside / "victim", "keep");
  write_text(ws / "skills" / "shared" / "SKILL.toml", "old");
  write_text(ws / "SKILL.toml", "keep");
  const fs::path link = ws / "skills" / "tool" / "SKILL.toml";
  // The targets are resolved from "skills/tool". "../shared/SKILL.toml" stays within "skills" and
  // is written; "../../SKILL.toml" reaches the workspace root, which is inside the workspace but
  // outside "skills", and is refused. The absolute path into "skills" names the same file as the
  // first case and is still refused.
  const struct {
    fs::path to;
    std::string answer;
    fs::path changed;  // empty: nothing may change
  } cases[] = {
      {"../shared/SKILL.toml", R"(200 {"name":"tool","ok":true})", ws / "skills" / "shared" / "SKILL.toml"},
      {ws / "skills" / "shared" / "SKILL.toml", R"(400 {"error":"path traversal detected"})", {}},
      {outside / "victim", R"(400 {"error":"path traversal detected"})", {}},
      {"../../SKILL.toml", R"(400 {"error":"path traversal detected"})", {}},
  };
  for (const auto& c : cases) {
    // On the first pass there is no link yet; fs::remove then returns false without an error.
    fs::remove(link);
    fs::create_symlink(c.to, link);
    EXPECT_EQ(answer(api::skill_write_handler, write_req("tool", "new")), c.answer) << c.to;
    // Holds for the successful case too: the write must change the file behind the link and not
    // put a new file in the link's place.
    EXPECT_TRUE(fs::is_symlink(link)) << c.to;
    if (!c.changed.empty()) {
      EXPECT_EQ(read_text(c.changed), "new") << c.to;
    }
    // Undoes the change of the successful case, so that each case starts from the same content.
    write_text(ws / "skills" / "shared" / "SKILL.toml", "old");
  }
  // Checked once after the loop, which covers every case, since nothing in the loop rewrites these
  // two files.
  EXPECT_EQ(read_text(outside / "victim"), "keep");
  EXPECT_EQ(read_text(ws / "SKILL.toml"), "keep");

  // remove_all deletes links without following them. Now "skills" itself leads out, so even an
  // ordinary name such as "tool" has to be refused.
  fs::remove_all(ws / "skills");
  fs::create_directory_symlink(outside, ws / "skills");
  EXPECT_EQ(answer(api::skill_write_handler, write_req("tool", "x")), R"(400 {"error":"path traversal detected"})");
  EXPECT_FALSE(fs::exists(outside / "tool"));
}

// The prefix of the error tells which step failed: "mkdir" when the skill's directory cannot be
// made, "write" when SKILL.toml cannot be stored. Each half of the test blocks one of the two
// steps with an entry of the wrong kind.
TEST_F(SkillRoutes, WriteFailuresNameTheirStage) {
  fs::create_directories(ws);
  write_text(ws / "skills", "a file where the directory belongs");
  EXPECT_EQ(answer(api::skill_write_handler, write_req("a", "x")),
            R"j(500 {"error":"mkdir: Not a directory (os error 20)"})j");
  fs::remove(ws / "skills");
  fs::create_directories(ws / "skills" / "a" / "SKILL.toml");
  EXPECT_EQ(answer(api::skill_write_handler, write_req("a", "x")), R"j(500 {"error":"write: Is a directory (os error 21)"})j");
}

// ---- installs from a URL, against a TLS skill server on 127.0.0.1 ----

// The server answers for "skills.test" with a certificate of a CA made here;
// the downloader trusts that CA and lets 127.0.0.1 (and only it) pass the
// private-address rule, so every other private address still refuses.
struct SkillInstall : api_test::WorkspaceFixture {
  // The order of the members matters: the CA issues the leaf, and the server holds a pointer to
  // the leaf and reads "big" in its handler. Members are destroyed in reverse, so the server goes
  // before the things it uses.
  http_test::TestCa ca;
  http_test::KeyedCert leaf = ca.issue({"DNS:skills.test", "DNS:10.0.0.1.example", "DNS:xn--bcher-kva.example"});
  std::shared_ptr<http_test::TableResolver> resolver = std::make_shared<http_test::TableResolver>();
  // Exactly the size limit: "/exact" serves it and must pass, "/over" adds one byte and must fail.
  std::string big = std::string(services::kMaxSkillFileBytes, 'a');
  http_test::FakeServer server{[this](const http_test::Seen& r) -> std::optional<std::string> {
                                 if (r.target == "/latin1")
                                   return http_test::reply(200, "name = \"caf\xE9\"\n",
                                                           "Content-Type: text/plain; charset=iso-8859-1\r\n");
                                 if (r.target == "/empty") return http_test::reply(200, "");
                                 if (r.target == "/exact") return http_test::reply(200, big);
                                 if (r.target == "/over") return http_test::reply(200, big + "a");
                                 if (r.target == "/gone") return http_test::reply(404, "gone");
                                 if (r.target == "/to-http") return http_test::redirect(302, "http://skills.test/x");
                                 if (r.target == "/to-inside") return http_test::redirect(302, "https://inside.test/x");
                                 return http_test::reply(500, "unexpected");
                               },
                               &leaf};

  void SetUp() override {
    WorkspaceFixture::SetUp();
    // Three of the names lead to the local server. "inside.test" resolves to a private address,
    // which makes it the case of a harmless-looking name that must be refused after resolving.
    resolver->answer("skills.test", {{"127.0.0.1"}});
    resolver->answer("inside.test", {{"10.0.0.7"}});
    resolver->answer("10.0.0.1.example", {{"127.0.0.1"}});
    resolver->answer("xn--bcher-kva.example", {{"127.0.0.1"}});
    with_downloader(*h);
  }

  // Gives a node its own client on that node's executor, trusting the test CA. ASSERT_TRUE leaves
  // only this function, not the test that called it.
  void with_downloader(api_test::ApiHarness& harness) {
    auto trust = http::TrustStore::from_pem(ca.cert_pem);
    ASSERT_TRUE(trust);
    auto client = std::make_shared<http::Client>(harness.io.get_executor(),
                                                 http::ClientOptions{.trust = *trust, .resolver = resolver});
    harness.parts.state->skill_downloader =
        std::make_shared<services::SkillDownloader>(client, [](const boost::asio::ip::address& a) {
          return a != boost::asio::ip::make_address("127.0.0.1") && http::is_private_or_local_ip(a);
        });
  }

  std::string url(std::string_view path, std::string_view host = "skills.test") { return server.url(path, host); }

  static api::Request install_req(std::string name, std::string url,
                                  std::optional<std::string> token = kWorkspaceSecret) {
    return api_test::json_post("/skill/install-url", R"({"name":")" + name + R"(","url":")" + url + R"("})",
                               std::move(token));
  }
  std::string install(api_test::ApiHarness& harness, api::Request req) {
    api::Response r = test_support::run(harness.io, api_test::routed(api::skill_install_url_handler, harness.state(), std::move(req)));
    return std::to_string(r.status) + " " + r.body;
  }
  std::string install(api::Request req) { return install(*h, std::move(req)); }
};

TEST_F(SkillInstall, StoresTheTextAsUtf8) {
  // The served text is 14 bytes in ISO-8859-1. The byte 0xE9 becomes two bytes in UTF-8, so 15 are
  // stored, and the answer counts the stored bytes, not the received ones.
  EXPECT_EQ(install(install_req("weather", url("/latin1"))), R"(200 {"bytes":15,"name":"weather","ok":true})");
  EXPECT_EQ(read_text(ws / "skills" / "weather" / "SKILL.toml"), "name = \"caf\u00e9\"\n");
  // An empty download is accepted, whereas the write handler refuses empty content.
  EXPECT_EQ(install(install_req("blank", url("/empty"))), R"(200 {"bytes":0,"name":"blank","ok":true})");
  EXPECT_EQ(read_text(ws / "skills" / "blank" / "SKILL.toml"), "");
  EXPECT_EQ(install(install_req("full", url("/exact"))), R"(200 {"bytes":131072,"name":"full","ok":true})");
  EXPECT_EQ(read_text(ws / "skills" / "full" / "SKILL.toml"), big);
  // The URL was fetched as given, with no credentials of the node's own.
  for (const auto& seen : server.seen()) EXPECT_FALSE(seen.has("Authorization")) << seen.target;
}

TEST_F(SkillInstall, Refusals) {
  const std::string private_host = R"(422 {"error":"private/loopback hosts are not allowed"})";
  const struct {
    api::Request req;
    std::string answer;
  } cases[] = {
      {install_req("Bad", url("/latin1")),
       R"(422 {"error":"skill name may only contain lowercase letters, digits, hyphens, underscores"})"},
      {install_req("web", url("/latin1")), R"(422 {"error":"reserved skill name — cannot be overwritten via the API"})"},
      {install_req("a", "not a url"), R"(422 {"error":"invalid URL"})"},
      {install_req("a", "https://"), R"(422 {"error":"invalid URL"})"},
      {install_req("a", "http://skills.test/x"), R"(422 {"error":"only HTTPS URLs are accepted"})"},
      {install_req("a", "file:///etc/passwd"), R"(422 {"error":"only HTTPS URLs are accepted"})"},
      // Address literals, in every form the URL parser reads.
      {install_req("a", "https://10.1.2.3/x"), private_host},
      {install_req("a", "https://localhost/x"), private_host},
      {install_req("a", "https://LOCALHOST/x"), private_host},
      {install_req("a", "https://[::1]/x"), private_host},
      {install_req("a", "https://[fe80::1]/x"), private_host},
      {install_req("a", "https://[::ffff:192.168.0.1]/x"), private_host},
      {install_req("a", "https://0x7f000001/x"), private_host},
      // A name that resolves to a private address.
      {install_req("a", url("/x", "inside.test")), private_host},
      {install_req("a", url("/over")), R"(413 {"error":"SKILL.toml exceeds 128 KiB limit"})"},
      {install_req("a", url("/gone")), R"(502 {"error":"remote returned 404 Not Found"})"},
      {install_req("a", url("/latin1"), std::nullopt), R"(401 {"error":"unauthorized"})"},
      {install_req("a", url("/latin1"), kWorkspaceReadKey), R"(401 {"error":"unauthorized"})"},
      {api_test::json_post("/skill/install-url", R"({"name":"a"})", kWorkspaceSecret),
       "422 Failed to deserialize the JSON body into the target type: missing field `url`"},
  };
  for (const auto& c : cases) EXPECT_EQ(install(c.req), c.answer) << c.req.body;
  // A redirect out of https or to a private address ends the download.
  for (const char* path : {"/to-http", "/to-inside"}) {
    // Only the start of the message is pinned; the reason that follows differs between the two
    // redirects.
    const std::string got = install(install_req("a", url(path)));
    EXPECT_TRUE(got.starts_with(R"(502 {"error":"fetch failed: )")) << path << " " << got;
  }
  EXPECT_FALSE(fs::exists(ws / "skills"));
  // "/x" is the path of both redirect targets and of the private-host URLs, so seeing it here
  // would mean a forbidden fetch reached the server.
  for (const auto& seen : server.seen()) EXPECT_NE(seen.target, "/x");
}

// Hosts are read as browsers read them, and the checks see the host so read:
// a name whose last label is no number is a name, an international name is
// fetched by its ASCII form, and a mapped form of a private host is private.
TEST_F(SkillInstall, HostsReadAsBrowsersReadThem) {
  const std::string stored = R"(200 {"bytes":15,"name":"a","ok":true})";
  const std::string private_host = R"(422 {"error":"private/loopback hosts are not allowed"})";
  const std::pair<std::string, std::string> cases[] = {
      {url("/latin1", "10.0.0.1.example"), stored},
      {url("/latin1", "b\xc3\xbc" "cher.example"), stored},
      {url("/latin1", "B%C3%9C" "CHER.example"), stored},
      {"https://1.2.3.4.5/x", R"(422 {"error":"invalid URL"})"},
      {"https://localhos\xef\xbd\x94/x", private_host},
      {"https://\xef\xbc\x91\xef\xbc\x90.0.0.1/x", private_host},
  };
  for (const auto& [u, answer] : cases) EXPECT_EQ(install(install_req("a", u)), answer) << u;
  std::vector<std::string> hosts;
  for (const auto& seen : server.seen()) hosts.push_back(seen.target + " " + seen.header("Host"));
  const std::string port = std::to_string(server.port());
  // Three requests for six cases: the refused URLs never reached the server, and the Host header
  // carries the ASCII form with the port.
  EXPECT_EQ(hosts, (std::vector<std::string>{"/latin1 10.0.0.1.example:" + port, "/latin1 xn--bcher-kva.example:" + port,
                                             "/latin1 xn--bcher-kva.example:" + port}));
}

TEST_F(SkillInstall, WorkspaceChecksComeAfterTheUrl) {
  auto none = harness(std::nullopt);
  with_downloader(*none);
  // Both faults are present, a bad scheme and no workspace, and the URL is the one reported.
  EXPECT_EQ(install(*none, install_req("a", "http://skills.test/x")), R"(422 {"error":"only HTTPS URLs are accepted"})");
  EXPECT_EQ(install(*none, install_req("a", url("/latin1"))), kNoWorkspace);
  // The workspace is checked before the fetch, so a node that could not store the file does not
  // download it either.
  EXPECT_TRUE(server.seen().empty());
}

// The write goes through the workspace, so a planted link carries it nowhere.
TEST_F(SkillInstall, WriteStaysInsideTheWorkspace) {
  fs::create_directories(ws / "skills");
  fs::create_directory_symlink(outside, ws / "skills" / "escape");
  EXPECT_EQ(install(install_req("escape", url("/latin1"))), R"(400 {"error":"path traversal detected"})");
  EXPECT_FALSE(fs::exists(outside / "SKILL.toml"));
  fs::remove_all(ws / "skills");
  // With a file in the place of "skills" the install reports the same "mkdir" stage as a direct
  // write.
  write_text(ws / "skills", "a file where the directory belongs");
  EXPECT_EQ(install(install_req("a", url("/latin1"))), R"j(500 {"error":"mkdir: Not a directory (os error 20)"})j");
}

}  // namespace
