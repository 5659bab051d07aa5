/*
 * Adds, lists, marks and removes entries of the node's task log over HTTP. A handler parses its
 * input first, then answers 503 if the node has no log, and only then queues the log call on the
 * database lane of state->blocking and waits for it. A failed call gives 500 with the log's own
 * message. The read functions near the end run the same parsing on their own, so a request is
 * judged alike in both places.
 */
#include "routes/task_log_routes.hpp"

#include <algorithm>
#include <charconv>

#include "api/router.hpp"
#include "api/json_record.hpp"
#include "api/json_writer.hpp"
#include "api/query.hpp"
#include "services/task_log.hpp"

namespace api {
namespace {

using services::NewTaskLogEntry;

constexpr std::string_view kNoTaskLog = "task log not configured (--task-log-path)";
constexpr std::uint32_t kDefaultLimit = 50;

// A body without amount_usd or duration_min gets 0.0 and 0, while the other three keys have no
// fallback. The documented example leaves out duration_min, so its entry carries 0.
const Record<NewTaskLogEntry> kNewTaskLogEntry{
    "NewTaskLogEntry",
    {field("category", &NewTaskLogEntry::category), field("outcome", &NewTaskLogEntry::outcome),
     field_or("amount_usd", &NewTaskLogEntry::amount_usd, 0.0),
     field_or("duration_min", &NewTaskLogEntry::duration_min, std::uint32_t{0}),
     field("summary", &NewTaskLogEntry::summary)}};

// A decimal integer as the query and path readers take it; the error is
// the reason it is not one.
template <class I>
std::expected<I, std::string_view> parse_integer(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // from_chars takes no leading plus, so one is dropped first and "+50" reads as 50. A lone "+"
  // leaves empty text, which from_chars rejects, so it ends as an invalid digit.
  if (text.front() == '+') text.remove_prefix(1);
  I v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return std::unexpected("number too large to fit in target type");
  // from_chars stops at the first character it cannot use: "12x" yields 12 with ptr at the "x",
  // and comparing ptr with the end is what refuses it.
  if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty())
    return std::unexpected("invalid digit found in string");
  return v;
}

// An id missing from the path is read as empty text, so it is refused like "abc" and no null
// pointer is dereferenced.
std::expected<std::int64_t, Response> path_id(const Request& req) {
  const std::string* text = req.path_param("id");
  const std::string_view t = text ? std::string_view(*text) : std::string_view{};
  auto id = parse_integer<std::int64_t>(t);
  if (!id) return std::unexpected(path_rejection("Cannot parse `" + std::string(t) + "` to a `i64`"));
  return *id;
}

Response id_ok(std::int64_t id) {
  JsonWriter w;
  w.begin_object();
  w.field("id", id);
  w.field("ok", true);
  w.end_object();
  return json_response(200, std::move(w).take());
}

void write_entry(JsonWriter& w, const services::TaskLogEntry& e) {
  w.begin_object();
  w.field("id", e.id);
  w.field("timestamp", e.timestamp);
  w.field("category", e.category);
  w.field("outcome", e.outcome);
  w.field("amount_usd", e.amount_usd);
  w.field("duration_min", e.duration_min);
  w.field("summary", e.summary);
  w.field("shared", e.shared);
  w.end_object();
}

// PATCH and DELETE: one entry by its id, answered alike.
boost::asio::awaitable<Response> change_entry(ApiState state, Request req,
                                              base::Result<bool> (services::TaskLog::*change)(std::int64_t)) {
  auto id = path_id(req);
  if (!id) co_return std::move(id.error());
  if (!state->task_log) co_return json_error(503, kNoTaskLog);
  auto work =
      state->blocking->run(Lane::database, [log = state->task_log, change, id = *id] { return ((*log).*change)(id); });
  auto changed = co_await std::move(work);
  if (!changed) co_return json_error(500, changed.error().message());
  // The test above catches a call that failed; this one catches a call that worked and returned
  // false because no entry was changed.
  if (!*changed) co_return json_error(404, "entry not found");
  co_return id_ok(*id);
}

struct ListQuery {
  std::uint32_t limit = kDefaultLimit;
  std::optional<std::int64_t> before_id;
};

// Absent keys keep the defaults of ListQuery: "limit=20" gives 20 and no before_id, and an empty
// query gives 50. "limit=-1" is refused with "limit: invalid digit found in string", since
// from_chars reads no minus sign for an unsigned type.
std::expected<ListQuery, Response> list_query(const Request& req) {
  const QueryMap query = parse_query(req.query);
  ListQuery out;
  if (auto it = query.find("limit"); it != query.end()) {
    auto v = parse_integer<std::uint32_t>(it->second);
    if (!v) return std::unexpected(query_rejection("limit: " + std::string(v.error())));
    out.limit = *v;
  }
  if (auto it = query.find("before_id"); it != query.end()) {
    auto v = parse_integer<std::int64_t>(it->second);
    if (!v) return std::unexpected(query_rejection("before_id: " + std::string(v.error())));
    out.before_id = *v;
  }
  return out;
}

}  // namespace

std::optional<Response> read_task_log_entry(const ApiState& state, const Request& req) {
  return read_json_record<kNewTaskLogEntry>(state, req);
}

std::optional<Response> read_task_log_query(const ApiState&, const Request& req) {
  auto query = list_query(req);
  if (!query) return std::move(query.error());
  return std::nullopt;
}

std::optional<Response> read_task_log_id(const ApiState&, const Request& req) {
  auto id = path_id(req);
  if (!id) return std::move(id.error());
  return std::nullopt;
}

boost::asio::awaitable<Response> task_log_insert(ApiState state, Request req) {
  auto body = json_body(req, kNewTaskLogEntry);
  if (!body) co_return std::move(body.error());
  if (!state->task_log) co_return json_error(503, kNoTaskLog);
  auto work = state->blocking->run(Lane::database,
                                   [log = state->task_log, entry = std::move(*body)] { return log->insert(entry); });
  auto id = co_await std::move(work);
  if (!id) co_return json_error(500, id.error().message());
  co_return id_ok(*id);
}

boost::asio::awaitable<Response> task_log_list(ApiState state, Request req) {
  auto query = list_query(req);
  if (!query) co_return std::move(query.error());
  const auto [limit, before_id] = *query;
  if (!state->task_log) co_return json_error(503, kNoTaskLog);
  // A limit over the cap is lowered, not refused: 500 passes list_query and reaches the log as
  // kMaxListLimit.
  auto work = state->blocking->run(Lane::database, [log = state->task_log, limit, before_id] {
    return log->list(std::min(limit, services::TaskLog::kMaxListLimit), before_id);
  });
  auto entries = co_await std::move(work);
  if (!entries) co_return json_error(500, entries.error().message());
  JsonWriter w;
  w.begin_array();
  for (const auto& e : *entries) write_entry(w, e);
  w.end_array();
  co_return json_response(200, std::move(w).take());
}

// Not a coroutine itself: it returns the awaitable of change_entry, which takes state and req by
// value, so they live in that coroutine's frame after this function has returned.
boost::asio::awaitable<Response> task_log_mark_shared(ApiState state, Request req) {
  return change_entry(std::move(state), std::move(req), &services::TaskLog::mark_shared);
}

boost::asio::awaitable<Response> task_log_delete(ApiState state, Request req) {
  return change_entry(std::move(state), std::move(req), &services::TaskLog::remove);
}

}  // namespace api
