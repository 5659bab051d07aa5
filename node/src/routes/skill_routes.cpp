/*
 * Lists, writes, downloads and removes skills in the workspace directory the config names. The
 * handlers that change something read the JSON body, then check the skill name, then ask for the
 * workspace, so a bad request gets its own refusal even on a node without one. The file work is a
 * job given to state->blocking; the job owns its Workspace and copies of its strings, and the
 * coroutine waits for the result. Errors come back as kinds, which are turned into HTTP statuses
 * here, and a change is logged only after it succeeded.
 */
#include "routes/skill_routes.hpp"

#include "api/router.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "api/json_record.hpp"
#include "api/json_writer.hpp"
#include "api/log.hpp"
#include "http/address_policy.hpp"
#include "http/url.hpp"
#include "services/skill_download.hpp"
#include "services/skill_name.hpp"
#include "services/workspace.hpp"

namespace api {
namespace {

struct SkillWriteRequest {
  std::string name;
  std::string content_b64;
};
// Ties the JSON keys to the struct's members. json_body reads with this record and
// read_json_record takes it as a template argument, which is why it needs static storage duration.
const Record<SkillWriteRequest> kSkillWriteRequest{
    "SkillWriteRequest",
    {field("name", &SkillWriteRequest::name), field("content_b64", &SkillWriteRequest::content_b64)}};

struct SkillInstallUrlRequest {
  std::string name;
  std::string url;
};
const Record<SkillInstallUrlRequest> kSkillInstallUrlRequest{
    "SkillInstallUrlRequest",
    {field("name", &SkillInstallUrlRequest::name), field("url", &SkillInstallUrlRequest::url)}};

struct SkillRemoveRequest {
  std::string name;
};
const Record<SkillRemoveRequest> kSkillRemoveRequest{"SkillRemoveRequest", {field("name", &SkillRemoveRequest::name)}};

Response named_ok(std::string_view name) {
  JsonWriter w;
  w.begin_object();
  w.field("name", name);
  w.field("ok", true);
  w.end_object();
  return json_response(200, std::move(w).take());
}

// What the system said of a failure: the error of the step below the
// workspace where there is one, else the workspace's own.
std::string system_text(const base::Error& e) { return e.cause() ? e.cause()->to_string() : e.message(); }

// A link out of the workspace is refused as the removal refuses it; the
// system's own failures keep the stage they happened in.
Response write_failure(const base::Error& e) {
  using Errc = services::WorkspaceErrc;
  if (e.kind() == Errc::outside_workspace) return json_error(400, "path traversal detected");
  if (e.kind() == Errc::create_dir) return json_error(500, "mkdir: " + system_text(e));
  return json_error(500, "write: " + system_text(e));
}

}  // namespace

boost::asio::awaitable<Response> skill_list_handler(ApiState state, Request) {
  // Has to come before the capture below, which dereferences skill_workspace without a test of its
  // own.
  if (!state->config->skill_workspace) co_return json_error(503, kNoWorkspace);
  auto work = state->blocking->run(
      [ws = services::Workspace(*state->config->skill_workspace)] { return ws.list_skills(); });
  const auto names = co_await std::move(work);
  JsonWriter w;
  w.begin_object();
  w.key("skills");
  w.begin_array();
  for (const auto& n : names) w.value(n);
  w.end_array();
  w.end_object();
  co_return json_response(200, std::move(w).take());
}

boost::asio::awaitable<Response> skill_write_handler(ApiState state, Request req) {
  auto body = json_body(req, kSkillWriteRequest);
  if (!body) co_return std::move(body.error());
  if (auto problem = services::validate_skill_name(body->name)) co_return json_error(422, *problem);
  if (!state->config->skill_workspace) co_return json_error(503, kNoWorkspace);
  auto content = base::base64::decode(body->content_b64);
  if (!content) co_return json_error(422, "content_b64 is not valid base64");
  if (content->empty()) co_return json_error(422, "decoded content is empty");
  // A view into content, not a copy. It stays usable after the co_await below because content
  // lives in the coroutine frame, and the log line still reads its size.
  const std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
  // Valid base64 can still hold bytes that are not text: "/w==" decodes to the single byte 0xFF,
  // which no UTF-8 text contains, so it passes the decoding and is refused here.
  if (!base::valid_utf8(text)) co_return json_error(422, "content is not valid UTF-8");
  // The job gets its own string built from the view, so it does not depend on this frame's buffer
  // while it runs.
  auto work = state->blocking->run(
      [ws = services::Workspace(*state->config->skill_workspace), name = body->name, text = std::string(text)] {
        return ws.write_skill(name, text);
      });
  auto written = co_await std::move(work);
  if (!written) co_return write_failure(written.error());
  kLog.info("Skill '{}' written ({} bytes)", body->name, text.size());
  co_return named_ok(body->name);
}

boost::asio::awaitable<Response> skill_install_url_handler(ApiState state, Request req) {
  auto body = json_body(req, kSkillInstallUrlRequest);
  if (!body) co_return std::move(body.error());
  if (auto problem = services::validate_skill_name(body->name)) co_return json_error(422, *problem);
  auto url = http::Url::parse(body->url);
  if (!url) co_return json_error(422, "invalid URL");
  if (url->scheme != "https") co_return json_error(422, "only HTTPS URLs are accepted");
  // An address literal is refused before anything is sent; the downloader
  // checks what a name resolves to, on every hop.
  if (http::is_private_host(url->bare_host()))
    co_return json_error(422, "private/loopback hosts are not allowed");
  // The workspace and the downloader are both checked before the fetch, so a node that could not
  // store the file makes no outbound request.
  if (!state->config->skill_workspace) co_return json_error(503, kNoWorkspace);
  if (!state->skill_downloader) co_return json_error(502, "fetch failed: no outbound HTTP client");

  // The download is awaited directly and is not a blocking job. The workspace is not touched until
  // the whole text is here, so a failed fetch leaves an already installed skill as it was.
  auto text = co_await state->skill_downloader->download(*url);
  if (!text) {
    using Errc = services::SkillDownloadErrc;
    const base::Error& e = text.error();
    // The same words as for an address literal above, so the caller sees one refusal whether the
    // host was private as written or found to be so by the downloader.
    if (e.kind() == Errc::private_host) co_return json_error(422, "private/loopback hosts are not allowed");
    if (e.kind() == Errc::too_large) co_return json_error(413, "SKILL.toml exceeds 128 KiB limit");
    // A status failure's message is the status itself.
    if (e.kind() == Errc::status) co_return json_error(502, "remote returned " + e.message());
    co_return json_error(502, "fetch failed: " + system_text(e));
  }
  // The text is copied into the job and not moved, because its size is still needed for the log
  // line and the answer.
  auto work = state->blocking->run(
      [ws = services::Workspace(*state->config->skill_workspace), name = body->name, text = *text] {
        return ws.write_skill(name, text);
      });
  auto written = co_await std::move(work);
  if (!written) co_return write_failure(written.error());
  kLog.info("Skill '{}' installed from URL ({} bytes)", body->name, text->size());
  JsonWriter w;
  w.begin_object();
  w.field("bytes", static_cast<std::uint64_t>(text->size()));
  w.field("name", body->name);
  w.field("ok", true);
  w.end_object();
  co_return json_response(200, std::move(w).take());
}

boost::asio::awaitable<Response> skill_remove_handler(ApiState state, Request req) {
  auto body = json_body(req, kSkillRemoveRequest);
  if (!body) co_return std::move(body.error());
  if (auto problem = services::validate_skill_name(body->name)) co_return json_error(422, *problem);
  if (!state->config->skill_workspace) co_return json_error(503, kNoWorkspace);
  auto work = state->blocking->run(
      [ws = services::Workspace(*state->config->skill_workspace), name = body->name] { return ws.remove_skill(name); });
  auto removed = co_await std::move(work);
  if (!removed) {
    using Errc = services::WorkspaceErrc;
    const base::Error& e = removed.error();
    // A missing skills directory is a state of the node and gives 503, while 404 is kept for a
    // name that was not found.
    if (e.kind() == Errc::no_skills_dir) co_return json_error(503, "skills directory does not exist");
    if (e.kind() == Errc::not_found) co_return json_error(404, "skill '" + body->name + "' not found");
    if (e.kind() == Errc::outside_workspace) co_return json_error(400, "path traversal detected");
    co_return json_error(500, "remove: " + system_text(e));
  }
  kLog.info("Skill '{}' removed", body->name);
  co_return named_ok(body->name);
}

// Returns a refusal or nothing. Using the handler's own record keeps this early reading and the
// later json_body on the same keys, so a field changed in the record changes both.
std::optional<Response> read_skill_write(const ApiState& state, const Request& req) {
  return read_json_record<kSkillWriteRequest>(state, req);
}
std::optional<Response> read_skill_install_url(const ApiState& state, const Request& req) {
  return read_json_record<kSkillInstallUrlRequest>(state, req);
}
std::optional<Response> read_skill_remove(const ApiState& state, const Request& req) {
  return read_json_record<kSkillRemoveRequest>(state, req);
}

}  // namespace api
