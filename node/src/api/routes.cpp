// The route table: every method and path of the API, in registration order.
// Adding a route is one row here and its handler's declaration in
// handlers.hpp; the handler runs its tier's check itself.
#include "api/handlers.hpp"
#include "api/router.hpp"

namespace api {

const std::vector<Route>& route_table() {
  static const std::vector<Route> kRoutes = {
      {"GET", "/ws/events", Tier::ws_read, ws_events_handler},
      // GET  /identity                        read
      // POST /identity/sign                   master, identity-sign window
      // GET  /identity/export-key             master, secret required
      // GET  /peers                           read
      // GET  /reputation/{agent_id}           read
      // GET  /batch/{agent_id}/{epoch}        read
      // POST /envelopes/send                  master, send window
      {"GET", "/ws/inbox", Tier::ws_read, ws_inbox_handler},
      // POST /negotiate/propose               master, send window
      // POST /negotiate/counter               master, send window
      // POST /negotiate/accept                master, send window
      // GET  /hosted/ping                     open
      // POST /hosted/register                 open, secret required, registration window
      // POST /hosted/send                     hosted, pay-gate
      // POST /hosted/negotiate/propose        hosted
      // POST /hosted/negotiate/counter        hosted
      // POST /hosted/negotiate/accept         hosted
      // GET  /ws/hosted/inbox                 hosted (token also from the query), pay-gate
      // POST /topics/{slug}/broadcast         master, send window
      // GET  /ws/topics                       ws_read
      // GET  /registry/8004/info              open
      // POST /registry/8004/register-prepare  master, registry preparation window
      // POST /registry/8004/register-submit   master, registry submission window
      // POST /registry/8004/register-local    master, registry preparation window
      // POST /wallet/x402/pay                 master
      // GET  /mpp/challenge                   open
      // POST /mpp/verify                      hosted
      // GET  /admin/exempt                    master
      // POST /admin/exempt                    master
      // DELETE /admin/exempt/{agent_id}       master
      // POST /agent/register-pid              master
      // POST /agent/reload                    master, agent reload window
      // GET  /agent/memory                    read
      // POST /agent/memory/write              master
      // GET  /agent/persona                   read
      // POST /agent/persona/write             master
      // GET  /skill/list                      read
      // POST /skill/write                     master
      // POST /skill/install-url               master
      // POST /skill/remove                    master
      // POST /tasks/log                       master
      // GET  /tasks/log                       read
      // PATCH /tasks/log/{id}/shared          master (it changes data; read keys are for read-only clients)
      // DELETE /tasks/log/{id}                master
      // GET  /portfolio/history               read
      // GET  /portfolio/balances              read
  };
  return kRoutes;
}

}  // namespace api
