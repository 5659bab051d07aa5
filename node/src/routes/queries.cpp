/*
 * Answers three GET requests by turning state the node holds into JSON: its peers, one agent's
 * reputation and one batch of its own. Path parameters arrive as text and are parsed before the
 * state is searched. The epoch parser runs twice for a batch: read_batch_path uses it to refuse a
 * bad path early, and get_batch uses it to get the number.
 */
#include "routes/queries.hpp"

#include <charconv>

#include "api/access.hpp"
#include "api/json_writer.hpp"

namespace api {

boost::asio::awaitable<Response> get_peers(ApiState state, Request) {
  JsonWriter w;
  w.begin_array();
  for (const auto& peer : state.peers()) write_json(w, peer);
  w.end_array();
  co_return json_response(200, std::move(w).take());
}

boost::asio::awaitable<Response> get_reputation(ApiState state, Request req) {
  const std::string* text = req.path_param("agent_id");
  // A missing parameter is read as empty text, which ends in a 400 here or at the size check.
  auto bytes = base::from_hex(text ? *text : std::string_view{});
  if (!bytes) co_return json_error(400, "invalid agent_id hex");
  if (bytes->size() != 32) co_return json_error(400, "agent_id must be 32 bytes");
  AgentId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  auto snapshot = state.reputation(id);
  if (!snapshot) co_return json_error(404, "no reputation data");
  co_return json_response(200, to_json(*snapshot));
}

namespace {

std::expected<std::uint64_t, Response> path_epoch(const Request& req) {
  const std::string* epoch_text = req.path_param("epoch");
  std::uint64_t epoch = 0;
  const std::string_view e = epoch_text ? std::string_view(*epoch_text) : std::string_view{};
  // The whole text must be consumed: "12x" stops at the x and is refused, and 18446744073709551616
  // fails as out of range.
  auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), epoch);
  if (e.empty() || ec != std::errc{} || end != e.data() + e.size()) {
    return std::unexpected(path_rejection("Cannot parse `" + std::string(e) + "` to a `u64`"));
  }
  return epoch;
}

}  // namespace

std::optional<Response> read_batch_path(const ApiState&, const Request& req) {
  auto epoch = path_epoch(req);
  if (!epoch) return std::move(epoch.error());
  return std::nullopt;
}

boost::asio::awaitable<Response> get_batch(ApiState state, Request req) {
  auto parsed = path_epoch(req);
  if (!parsed) co_return std::move(parsed.error());
  const std::uint64_t epoch = *parsed;
  const std::string* agent = req.path_param("agent_id");
  // Compared as text, so the caller must spell the id just as to_hex does.
  if (!agent || *agent != base::to_hex(state->agent_id)) {
    co_return json_error(403, "batch history is only available for this node's own agent_id");
  }
  for (const auto& batch : state.batches()) {
    if (batch.epoch == epoch) co_return json_response(200, to_json(batch));
  }
  co_return json_error(404, "epoch not found");
}

}  // namespace api
