/*
 * Checks the peers, reputation and batch queries against state that the tests fill directly
 * through `upsert_peer`, `upsert_reputation` and `push_batch`. The fake node loop is not started,
 * as these handlers answer from that state. Requests go through the harness's `call`, so tier
 * checks run, but no URL is matched.
 */
#include "routes/queries.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "node_loop_fake.hpp"

namespace {

using api_test::ApiHarness;

// The harness finds the route by its handler, so nothing takes parameters out of the path; they
// are put in by hand under the names used here.
api::Request with_params(api::Request r, std::vector<std::pair<std::string, std::string>> params) {
  r.path_params = std::move(params);
  return r;
}

TEST(Queries, PeersAndReputation) {
  ApiHarness h(api_test::with_config({.api_read_keys = {"reader"}}));
  EXPECT_EQ(h.call(api::get_peers, api_test::get("/peers", "reader")).body, "[]");
  EXPECT_EQ(h.call(api::get_peers, api_test::get("/peers")).status, 401u);

  api::AgentId id{};
  id.fill(0xab);
  const std::string hex = base::to_hex(id);
  h.state().upsert_peer(id, api::PeerSnapshot{hex, std::nullopt, 4});
  EXPECT_EQ(h.call(api::get_peers, api_test::get("/peers", "reader")).body,
            "[{\"agent_id\":\"" + hex + "\",\"last_active_epoch\":4,\"peer_id\":null}]");

  // In order after the hex: reliability 10, cooperation -3, notary accuracy 0, tasks 2, disputes
  // 1, last epoch 4. The values differ so that swapped fields would show.
  h.state().upsert_reputation(id, api::ReputationSnapshot{hex, 10, -3, 0, 2, 1, 4});
  const std::string upper = std::string(64, 'A').replace(1, 1, "B").substr(0, 64);
  const std::string hex_upper = base::ascii_upper(hex);
  // Upper-case hex finds the same agent and is answered in lower case. `abc` is not whole bytes,
  // while 62 digits are valid hex for only 31 bytes.
  const struct {
    std::string agent;
    unsigned status;
    std::string body;
  } cases[] = {
      {hex_upper, 200,
       "{\"agent_id\":\"" + hex +
           "\",\"cooperation\":-3,\"last_active_epoch\":4,\"notary_accuracy\":0,\"reliability\":10,\"total_disputes\":1,"
           "\"total_tasks\":2}"},
      {"abc", 400, R"({"error":"invalid agent_id hex"})"},
      {std::string(62, 'a'), 400, R"({"error":"agent_id must be 32 bytes"})"},
      {std::string(64, 'c'), 404, R"({"error":"no reputation data"})"},
  };
  for (const auto& c : cases) {
    api::Response r = h.call(api::get_reputation, with_params(api_test::get("/reputation", "reader"), {{"agent_id", c.agent}}));
    EXPECT_EQ(r.status, c.status) << c.agent;
    EXPECT_EQ(r.body, c.body) << c.agent;
  }
}

TEST(Queries, BatchesOfThisNodeOnly) {
  api::ApiStateOptions o = api_test::with_secret("s");
  o.agent_id.fill(0x11);
  ApiHarness h(std::move(o));
  const std::string me = std::string(64, '1');
  // Epochs 0 to 200 make 201 batches, one more than the history holds, so epoch 0 is gone and 200
  // is present.
  for (std::uint64_t e = 0; e < 201; ++e) h.state().push_batch(api::BatchSnapshot{me, e, 3, "r", "h"});
  // A bad epoch is a 400 even without a token, so the path is parsed before the token is checked.
  // Epoch 5 is still held for this node, so its 403 comes from the foreign agent_id alone.
  const struct {
    std::string agent;
    std::string epoch;
    std::optional<std::string> token;
    unsigned status;
    std::string body;
  } cases[] = {
      {me, "x", std::nullopt, 400, "Invalid URL: Cannot parse `x` to a `u64`"},
      {me, "-1", "s", 400, "Invalid URL: Cannot parse `-1` to a `u64`"},
      {me, "5", std::nullopt, 401, R"({"error":"unauthorized"})"},
      {std::string(64, 'A'), "5", "s", 403, R"({"error":"batch history is only available for this node's own agent_id"})"},
      {me, "0", "s", 404, R"({"error":"epoch not found"})"},  // the 201st boundary pushed it out
      {me, "200", "s", 200,
       "{\"agent_id\":\"" + me + "\",\"batch_hash\":\"h\",\"epoch\":200,\"log_merkle_root\":\"r\",\"message_count\":3}"},
  };
  for (const auto& c : cases) {
    api::Response r = h.call(api::get_batch, with_params(api_test::get("/batch", c.token), {{"agent_id", c.agent}, {"epoch", c.epoch}}));
    EXPECT_EQ(r.status, c.status) << c.epoch;
    EXPECT_EQ(r.body, c.body) << c.epoch;
  }
}

}  // namespace
