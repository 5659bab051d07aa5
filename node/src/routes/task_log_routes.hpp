// The task audit log: POST "/tasks/log" adds an entry, GET "/tasks/log"
// ("limit", at most 200, and "before_id" for the next older page) lists the
// newest first, PATCH "/tasks/log/{id}/shared" marks one shared, DELETE
// "/tasks/log/{id}" removes one. Adding and deleting need the master secret;
// a read key lists and marks shared.
//
//   POST /tasks/log {"category":"trade","outcome":"ok","amount_usd":12.5,"summary":"bought"}
//   -> {"id":7,"ok":true}
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "api/state.hpp"

namespace api {

boost::asio::awaitable<Response> task_log_insert(ApiState state, Request req);
boost::asio::awaitable<Response> task_log_list(ApiState state, Request req);
boost::asio::awaitable<Response> task_log_mark_shared(ApiState state, Request req);
boost::asio::awaitable<Response> task_log_delete(ApiState state, Request req);
// What the routes read before access: the new entry's body, the list's
// query, the id in the path of PATCH and DELETE.
std::optional<Response> read_task_log_entry(const ApiState& state, const Request& req);
std::optional<Response> read_task_log_query(const ApiState& state, const Request& req);
std::optional<Response> read_task_log_id(const ApiState& state, const Request& req);

}  // namespace api
