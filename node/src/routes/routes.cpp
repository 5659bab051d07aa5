// The route table: every method and path of the API, in registration order.
// Adding a route is one row here and its handler's declaration; the router
// runs the row's reading and its tier's check before the handler.
#include "routes/routes.hpp"

#include "routes/admin_exempt.hpp"
#include "routes/agent_routes.hpp"
#include "routes/handlers.hpp"
#include "routes/hosted_inbox.hpp"
#include "routes/hosted_routes.hpp"
#include "routes/identity_routes.hpp"
#include "routes/mpp_routes.hpp"
#include "routes/negotiate_routes.hpp"
#include "routes/portfolio_routes.hpp"
#include "routes/queries.hpp"
#include "routes/registry_routes.hpp"
#include "routes/send_envelope.hpp"
#include "routes/skill_routes.hpp"
#include "routes/task_log_routes.hpp"
#include "routes/topic_broadcast.hpp"
#include "routes/topic_stream.hpp"
#include "routes/x402_routes.hpp"

namespace api {

// The list is a function-local static, built on the first call; the language makes that
// initialisation safe across threads. A row with four columns names no early reading. The
// difference shows in who sees which error: GET /batch/<id>/abc is refused by read_batch_path
// before access is judged, while GET /reputation/xyz passes the read tier first and gets its 400
// from the handler. For register-submit, read_json_record checks the body first, then the master
// tier is judged, and the handler parses the body again for its own use. When a handler's record
// type changes, its row must name the matching record.
const std::vector<Route>& route_table() {
  // The fifth column is what a route reads before its tier is judged.
  static const std::vector<Route> kRoutes = {
      {"GET", "/ws/events", Tier::ws_read, ws_events_handler, read_stream_upgrade},
      {"GET", "/identity", Tier::read, get_identity},
      {"POST", "/identity/sign", Tier::master, identity_sign, read_json_value},
      {"GET", "/identity/export-key", Tier::master, identity_export_key, read_export_key},
      {"GET", "/peers", Tier::read, get_peers},
      {"GET", "/reputation/{agent_id}", Tier::read, get_reputation},
      {"GET", "/batch/{agent_id}/{epoch}", Tier::read, get_batch, read_batch_path},
      {"POST", "/envelopes/send", Tier::node_send, send_envelope, read_json_record<kSendEnvelopeRequest>},
      {"GET", "/ws/inbox", Tier::ws_read, ws_inbox_handler, read_stream_upgrade},
      {"POST", "/negotiate/propose", Tier::node_send, negotiate_propose, read_json_record<kNegotiateProposeRequest>},
      {"POST", "/negotiate/counter", Tier::node_send, negotiate_counter, read_json_record<kNegotiateCounterRequest>},
      {"POST", "/negotiate/accept", Tier::node_send, negotiate_accept, read_json_record<kNegotiateAcceptRequest>},
      {"GET", "/hosted/ping", Tier::open, hosted_ping},
      {"POST", "/hosted/register", Tier::open, hosted_register},
      {"POST", "/hosted/send", Tier::hosted, hosted_send},
      {"POST", "/hosted/negotiate/propose", Tier::hosted, hosted_negotiate_propose},
      {"POST", "/hosted/negotiate/counter", Tier::hosted, hosted_negotiate_counter},
      {"POST", "/hosted/negotiate/accept", Tier::hosted, hosted_negotiate_accept},
      {"GET", "/ws/hosted/inbox", Tier::hosted, ws_hosted_inbox_handler},
      {"POST", "/topics/{slug}/broadcast", Tier::node_send, topic_broadcast, read_json_record<kTopicBroadcastRequest>},
      {"GET", "/ws/topics", Tier::ws_read, ws_topics_handler, read_topic_stream},
      {"GET", "/registry/8004/info", Tier::open, registry_8004_info},
      {"POST", "/registry/8004/register-prepare", Tier::master, registry_8004_register_prepare,
       read_json_record<kRegisterPrepareRequest>},
      {"POST", "/registry/8004/register-submit", Tier::master, registry_8004_register_submit,
       read_json_record<kRegisterSubmitRequest>},
      {"POST", "/registry/8004/register-local", Tier::master, registry_8004_register_local,
       read_json_record<kRegisterLocalRequest>},
      {"POST", "/wallet/x402/pay", Tier::master, x402_pay, read_json_record<kX402PayRequest>},
      {"GET", "/mpp/challenge", Tier::open, mpp_challenge},
      {"POST", "/mpp/verify", Tier::hosted, mpp_verify},
      {"GET", "/admin/exempt", Tier::master, admin_exempt_list},
      {"POST", "/admin/exempt", Tier::master, admin_exempt_add, read_json_value},
      {"DELETE", "/admin/exempt/{agent_id}", Tier::master, admin_exempt_remove},
      {"POST", "/agent/register-pid", Tier::master, agent_register_pid, read_register_pid},
      {"POST", "/agent/reload", Tier::master, agent_reload},
      {"GET", "/agent/memory", Tier::read, agent_memory_read},
      {"POST", "/agent/memory/write", Tier::master, agent_memory_write, read_json_value},
      {"GET", "/agent/persona", Tier::read, agent_persona_read},
      {"POST", "/agent/persona/write", Tier::master, agent_persona_write, read_json_value},
      {"GET", "/skill/list", Tier::read, skill_list_handler},
      {"POST", "/skill/write", Tier::master, skill_write_handler, read_skill_write},
      {"POST", "/skill/install-url", Tier::master, skill_install_url_handler, read_skill_install_url},
      {"POST", "/skill/remove", Tier::master, skill_remove_handler, read_skill_remove},
      {"POST", "/tasks/log", Tier::master, task_log_insert, read_task_log_entry},
      {"GET", "/tasks/log", Tier::read, task_log_list, read_task_log_query},
      // The client that shares entries holds a read key: marking one shared
      // is the one change that key may make.
      {"PATCH", "/tasks/log/{id}/shared", Tier::read, task_log_mark_shared, read_task_log_id},
      {"DELETE", "/tasks/log/{id}", Tier::master, task_log_delete, read_task_log_id},
      {"GET", "/portfolio/history", Tier::read, portfolio_history},
      {"GET", "/portfolio/balances", Tier::read, portfolio_balances},
  };
  // Every call returns the same vector, not a copy. It is const and lives until the program's
  // static objects are destroyed, so a caller may keep the reference while serving, but needs its
  // own copy to add or drop a row.
  return kRoutes;
}

// Joins the state and the allowed origins to the standard table, so a caller gets the full API
// without naming the list. To serve a different set of routes, call the three-argument overload
// directly with another vector; nothing here needs to change for that.
std::shared_ptr<const Router> build_router(ApiState state, const std::vector<std::string>& cors_origins) {
  // The third argument selects the overload declared with the router, so this is not a recursive
  // call. The state was taken by value and is not used again here, which is why it can be moved
  // on.
  return build_router(std::move(state), cors_origins, route_table());
}

}  // namespace api
