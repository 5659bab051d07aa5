// The skill workspace of the agent runtime: GET "/skill/list", POST
// "/skill/write" {"name", "content_b64"}, POST "/skill/install-url"
// {"name", "url"}, POST "/skill/remove" {"name"}. The node stores each
// skill's "SKILL.toml" exactly as given (a download as its UTF-8 text) and
// never reads it; names follow services::validate_skill_name.
//
//   POST /skill/write {"name":"weather","content_b64":"bmFtZSA9ICJ3ZWF0aGVyIgo="}
//   -> {"name":"weather","ok":true}
//   POST /skill/install-url {"name":"weather","url":"https://skills.example/weather.toml"}
//   -> {"bytes":412,"name":"weather","ok":true}
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

// Every workspace route's answer when the node has no workspace.
inline constexpr std::string_view kNoWorkspace = "skill workspace not configured (--skill-workspace)";

boost::asio::awaitable<Response> skill_list_handler(ApiState state, Request req);
boost::asio::awaitable<Response> skill_write_handler(ApiState state, Request req);
boost::asio::awaitable<Response> skill_install_url_handler(ApiState state, Request req);
boost::asio::awaitable<Response> skill_remove_handler(ApiState state, Request req);
// The bodies the three POST routes read before access.
std::optional<Response> read_skill_write(const ApiState& state, const Request& req);
std::optional<Response> read_skill_install_url(const ApiState& state, const Request& req);
std::optional<Response> read_skill_remove(const ApiState& state, const Request& req);

}  // namespace api
