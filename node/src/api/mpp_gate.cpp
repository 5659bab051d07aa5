#include "api/mpp_gate.hpp"

namespace api {

boost::asio::awaitable<std::optional<Response>> check_mpp_gate(ApiState state, std::string agent_id_hex) {
  // The payment side (challenges, verification, the paid table) belongs to
  // the MPP service; until it is part of the node no gate is configured and
  // every hosted agent passes.
  (void)state;
  (void)agent_id_hex;
  co_return std::nullopt;
}

}  // namespace api
