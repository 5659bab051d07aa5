/*
 * Serves the agent's memory and persona files and controls its process. Both files go through one
 * pair of coroutines that take the file as an argument and do the disk work on the blocking pool
 * while the request is suspended. Registration stores a process in `state->agent_pid`; reload
 * later takes it from there and signals it, so a reload with no earlier registration answers 503.
 */
#include "routes/agent_routes.hpp"

#include "api/router.hpp"
#include "api/json_record.hpp"
#include "api/json_writer.hpp"
#include "api/log.hpp"
#include "routes/skill_routes.hpp"
#include "services/workspace.hpp"

namespace api {
namespace {

using services::AgentFile;

struct RegisterPidRequest {
  std::uint32_t pid = 0;
};
// Used both by the early body check in read_register_pid and by the handler itself, so the two
// apply the same field rules.
const Record<RegisterPidRequest> kRegisterPidRequest{"RegisterPidRequest",
                                                     {field("pid", &RegisterPidRequest::pid)}};

Response ok() { return json_response(200, R"({"ok":true})"); }

boost::asio::awaitable<Response> read_agent_file(ApiState state, Request, AgentFile file) {
  // Must come before the closure is made, because the closure's capture dereferences
  // `skill_workspace`.
  if (!state->config->skill_workspace) co_return json_error(503, kNoWorkspace);
  // The closure owns its Workspace and file tag, so the work on the pool never reads this
  // coroutine's locals.
  auto work = state->blocking->run(
      [ws = services::Workspace(*state->config->skill_workspace), file] { return ws.read_file(file); });
  auto text = co_await std::move(work);
  // Every fault (a FIFO or device in the file's place, a file past the
  // node's read-back bound) answers the same failure.
  if (!text) co_return json_error(500, "failed to read " + std::string(services::file_name(file)));
  JsonWriter w;
  w.begin_object();
  w.field("content", *text);
  w.end_object();
  co_return json_response(200, std::move(w).take());
}

boost::asio::awaitable<Response> write_agent_file(ApiState state, Request req, AgentFile file) {
  auto body = json_value_body(req);
  if (!body) co_return std::move(body.error());
  // The body is parsed first, so a malformed one gets its own error even when no workspace is
  // configured.
  if (!state->config->skill_workspace) co_return json_error(503, kNoWorkspace);
  const JsonValue* content = last_member(*body, "content");
  if (!content || content->kind != JsonValue::Kind::string) co_return json_error(400, "missing content field");
  // size() counts bytes, not characters: exactly 32,768 bytes pass, while 20,000 two-byte
  // characters make 40,000 bytes and are refused.
  if (content->text.size() > kMaxAgentFileBytes) co_return json_error(413, "content exceeds 32 KiB limit");
  // `content` points into `body`; the capture copies the text, so the pool's work has its own.
  auto work = state->blocking->run(
      [ws = services::Workspace(*state->config->skill_workspace), file, text = content->text] {
        return ws.write_file(file, text);
      });
  auto written = co_await std::move(work);
  if (!written)
    co_return json_error(500, "failed to write " + std::string(services::file_name(file)));
  co_return ok();
}

}  // namespace

// This and the next three are plain functions, not coroutines: they move their arguments into the
// shared coroutine and hand back its awaitable.
boost::asio::awaitable<Response> agent_memory_read(ApiState state, Request req) {
  return read_agent_file(std::move(state), std::move(req), AgentFile::memory);
}
boost::asio::awaitable<Response> agent_memory_write(ApiState state, Request req) {
  return write_agent_file(std::move(state), std::move(req), AgentFile::memory);
}
boost::asio::awaitable<Response> agent_persona_read(ApiState state, Request req) {
  return read_agent_file(std::move(state), std::move(req), AgentFile::persona);
}
boost::asio::awaitable<Response> agent_persona_write(ApiState state, Request req) {
  return write_agent_file(std::move(state), std::move(req), AgentFile::persona);
}

boost::asio::awaitable<Response> agent_register_pid(ApiState state, Request req) {
  auto body = json_body(req, kRegisterPidRequest);
  if (!body) co_return std::move(body.error());
  if (auto registered = state->agent_pid.register_pid(body->pid); !registered) {
    switch (registered.error()) {
      case services::AgentProcess::Refusal::out_of_range:
        co_return json_error(400, "pid out of user-space range");
      case services::AgentProcess::Refusal::not_found:
        co_return json_error(400, "process not found or not readable");
      case services::AgentProcess::Refusal::other_user:
        co_return json_error(403, "pid belongs to a different user");
    }
  }
  kLog.info("Agent PID registered: {}", body->pid);
  co_return ok();
}

boost::asio::awaitable<Response> agent_reload(ApiState state, Request) {
  // Counted from here on, also when nothing is registered.
  if (!state->agent_reload_window.admit(now_secs())) co_return json_error(429, "reload rate limit exceeded (max 3/min)");
  // One look-up serves the signal, the log line and the answer, so all three name the same process
  // even if another is registered meanwhile.
  const auto process = state->agent_pid.current();
  if (!process) co_return json_error(503, "No agent PID registered \u2014 is corvane running?");
  // Success means that the signal was sent, not that the process has exited or restarted.
  if (auto sent = process->terminate(); !sent) {
    const std::string why = sent.error().message();
    kLog.warn("Failed to send SIGTERM to agent PID {}: {}", process->pid(), why);
    co_return json_error(500, "kill(" + std::to_string(process->pid()) + "): " + why);
  }
  kLog.info("Sent SIGTERM to agent PID {} for skill reload", process->pid());
  JsonWriter w;
  w.begin_object();
  w.field("ok", true);
  w.field("pid", process->pid());
  w.end_object();
  co_return json_response(200, std::move(w).take());
}

std::optional<Response> read_register_pid(const ApiState& state, const Request& req) {
  // The record is a template argument, which the language allows because it is a namespace-scope
  // object with static storage; a record local to this function could not be passed this way.
  return read_json_record<kRegisterPidRequest>(state, req);
}

}  // namespace api
