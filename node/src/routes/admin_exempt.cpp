#include "routes/admin_exempt.hpp"

#include <mutex>
#include <shared_mutex>

#include "api/access.hpp"
#include "api/json_record.hpp"
#include "api/json_writer.hpp"
#include "api/log.hpp"

namespace api {
namespace {

std::expected<ExemptAgentId, Response> read_agent_id(std::string_view text) {
  auto bytes = base::from_hex(text);
  if (!bytes) return std::unexpected(json_error(400, "invalid hex"));
  if (bytes->size() != 32) return std::unexpected(json_error(400, "agent_id must be 32 bytes (64 hex chars)"));
  ExemptAgentId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// Writes the set as it is when the write runs, on the blocking pool: the
// node loop reads the set meanwhile and never waits for the disk. Writes run
// one at a time, each taking the set afresh, so the last one to run leaves
// the newest set in the file whatever order concurrent changes came in.
asio::awaitable<void> save_on_pool(ApiState state) {
  auto work = state->blocking->run([agents = state->exempt_agents, path = state->exempt_agents_path] {
    std::lock_guard saving(agents->save_mutex);
    ExemptAgentSet ids;
    {
      std::shared_lock lock(agents->mutex);
      ids = agents->ids;
    }
    save_exempt_agents(path, ids);
    return true;
  });
  co_await std::move(work);
}

}  // namespace

boost::asio::awaitable<Response> admin_exempt_list(ApiState state, Request) {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(state->exempt_agents->mutex);
    for (const auto& id : state->exempt_agents->ids) ids.push_back(base::to_hex(id));
  }
  JsonWriter w;
  w.begin_object();
  w.field("count", static_cast<std::uint64_t>(ids.size()));
  w.key("exempt_agents");
  w.begin_array();
  for (const auto& id : ids) w.value(id);
  w.end_array();
  w.end_object();
  co_return json_response(200, std::move(w).take());
}

boost::asio::awaitable<Response> admin_exempt_add(ApiState state, Request req) {
  if (!is_json_content_type(req)) co_return body_content_type_rejection();
  auto doc = parse_json(req.body);
  if (!doc) co_return body_syntax_rejection(doc.error().message());
  const JsonValue* text = nullptr;
  if (doc->kind == JsonValue::Kind::object) {
    for (const auto& [k, v] : doc->members) {
      if (k == "agent_id") text = &v;
    }
  }
  if (!text || text->kind != JsonValue::Kind::string) co_return json_error(400, "agent_id required");
  auto id = read_agent_id(text->text);
  if (!id) co_return std::move(id.error());
  {
    std::unique_lock lock(state->exempt_agents->mutex);
    state->exempt_agents->ids.insert(*id);
  }
  auto save = save_on_pool(state);
  co_await std::move(save);
  kLog.info("Admin: added exempt agent {}", text->text);
  JsonWriter w;
  w.begin_object();
  w.field("agent_id", text->text);
  w.field("ok", true);
  w.end_object();
  co_return json_response(200, std::move(w).take());
}

boost::asio::awaitable<Response> admin_exempt_remove(ApiState state, Request req) {
  const std::string* text = req.path_param("agent_id");
  auto id = read_agent_id(text ? *text : std::string_view{});
  if (!id) co_return std::move(id.error());
  {
    std::unique_lock lock(state->exempt_agents->mutex);
    state->exempt_agents->ids.erase(*id);
  }
  auto save = save_on_pool(state);
  co_await std::move(save);
  kLog.info("Admin: removed exempt agent {}", *text);
  co_return json_response(200, R"({"ok":true})");
}

}  // namespace api
