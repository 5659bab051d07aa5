/*
 * Answers read requests for peers, an agent's reputation and the node's own batches. Each handler
 * takes its data from the shared state and returns it as JSON, but only after the read-or-master
 * access check; a refusal from that check is returned as it stands.
 */
#include "api/queries.hpp"

#include <charconv>

#include "api/access.hpp"
#include "api/json_writer.hpp"

namespace api {

boost::asio::awaitable<Response> get_peers(ApiState state, Request req) {
  if (auto refused = require_read_or_master_access(state, req)) co_return std::move(*refused);
  JsonWriter w;
  w.begin_array();
  for (const auto& peer : state.peers()) write_json(w, peer);
  w.end_array();
  co_return json_response(200, std::move(w).take());
}

boost::asio::awaitable<Response> get_reputation(ApiState state, Request req) {
  if (auto refused = require_read_or_master_access(state, req)) co_return std::move(*refused);
  const std::string* text = req.path_param("agent_id");
  // A missing parameter is read as empty text, so one of the two checks below has to turn it away.
  auto bytes = base::from_hex(text ? *text : std::string_view{});
  if (!bytes) co_return json_error(400, "invalid agent_id hex");
  // The copy below writes as many bytes as were decoded, so the length must be settled before it.
  if (bytes->size() != 32) co_return json_error(400, "agent_id must be 32 bytes");
  AgentId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  auto snapshot = state.reputation(id);
  if (!snapshot) co_return json_error(404, "no reputation data");
  co_return json_response(200, to_json(*snapshot));
}

boost::asio::awaitable<Response> get_batch(ApiState state, Request req) {
  // The epoch is part of the path's shape: a path that does not hold a
  // number is refused before any access check.
  const std::string* epoch_text = req.path_param("epoch");
  std::uint64_t epoch = 0;
  const std::string_view e = epoch_text ? std::string_view(*epoch_text) : std::string_view{};
  // On overflow ec is set, and on "12x" end stops at the x; both are refused, as is an empty text.
  auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), epoch);
  if (e.empty() || ec != std::errc{} || end != e.data() + e.size()) {
    co_return path_rejection("Cannot parse `" + std::string(e) + "` to a `u64`");
  }
  if (auto refused = require_read_or_master_access(state, req)) co_return std::move(*refused);
  const std::string* agent = req.path_param("agent_id");
  // Compared as text, so the path must spell the id exactly as to_hex does.
  if (!agent || *agent != base::to_hex(state->agent_id)) {
    co_return json_error(403, "batch history is only available for this node's own agent_id");
  }
  for (const auto& batch : state.batches()) {
    // The first batch with this epoch is the answer; later ones are not looked at.
    if (batch.epoch == epoch) co_return json_response(200, to_json(batch));
  }
  co_return json_error(404, "epoch not found");
}

}  // namespace api
