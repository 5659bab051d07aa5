// The agent runtime's own files and process: GET "/agent/memory" and
// "/agent/persona" read "MEMORY.md" and "PERSONA.md" of the workspace, POST
// "/agent/memory/write" and "/agent/persona/write" {"content": text}
// replace them (32 KiB at most); POST "/agent/register-pid" {"pid"} names
// the runtime's process and POST "/agent/reload" sends it SIGTERM (at most
// 3 times a minute) so that it restarts with its new skills.
//
//   POST /agent/memory/write {"content":"# Notes\n"}   -> {"ok":true}
//   POST /agent/reload                                -> {"ok":true,"pid":4242}
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

inline constexpr std::size_t kMaxAgentFileBytes = 32768;

boost::asio::awaitable<Response> agent_memory_read(ApiState state, Request req);
boost::asio::awaitable<Response> agent_memory_write(ApiState state, Request req);
boost::asio::awaitable<Response> agent_persona_read(ApiState state, Request req);
boost::asio::awaitable<Response> agent_persona_write(ApiState state, Request req);
boost::asio::awaitable<Response> agent_register_pid(ApiState state, Request req);
boost::asio::awaitable<Response> agent_reload(ApiState state, Request req);
// The body POST "/agent/register-pid" reads before access.
std::optional<Response> read_register_pid(const ApiState& state, const Request& req);

}  // namespace api
