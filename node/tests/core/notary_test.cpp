// Notary assignment after the node's own ACCEPT: which bidder is chosen for
// a conversation, what it is sent, and what the batch keeps.
#include <gtest/gtest.h>

#include <vector>

#include "core/gate.hpp"
#include "core/node.hpp"
#include "core/node_fixture.hpp"

namespace node {
namespace {

using fixture::NodeTest;
using protocol::Envelope;
using protocol::MsgType;

const std::string kNotary(network::kNotaryTopic);

class NotaryTest : public NodeTest {
 protected:
  // Bidders announce themselves by NOTARIZE_BID, each through a relay, for
  // conversations of their own.
  void bid(uint8_t seed) {
    auto key = known_agent(seed);
    protocol::ConversationId other{};
    other[0] = seed;
    gossip(kNotary, signed_by(key, MsgType::NOTARIZE_BID, base::Bytes{1, 2, 3}, other), relay);
  }

  // The candidate list as the node walks it: the table in its own order,
  // without this node.
  std::vector<AgentId> candidates() const {
    std::vector<AgentId> out;
    for (const auto& [agent, peer] : node->notary_candidates())
      if (agent != node->agent_id()) out.push_back(agent);
    return out;
  }

  // Our ACCEPT for `conv` to a counterparty we know; returns its nonce.
  uint64_t accept(const protocol::ConversationId& conv) {
    AgentId counterparty{};
    counterparty[0] = 0xcc;
    node->peer_states().register_peer(counterparty, counterparty_peer);
    auto r = send(MsgType::ACCEPT, base::Bytes{'o', 'k'}, counterparty, conv);
    EXPECT_TRUE(r);
    return r ? r->nonce : 0;
  }

  p2p::PeerId relay = p2p::PeerId::random();
  p2p::PeerId counterparty_peer = p2p::PeerId::random();
};

TEST_F(NotaryTest, TheConversationIdPicksTheCandidate) {
  struct Case {
    const char* what;
    int bidders;
    protocol::ConversationId conv;
    size_t position;
  };
  const Case cases[] = {
      {"one candidate takes every assignment", 1, {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 9, 1}, 0},
      {"5 mod 3", 3, {5, 0, 0, 0, 0, 0, 0, 0, 0xff}, 2},
      {"little-endian: 2^56 mod 3", 3, {0, 0, 0, 0, 0, 0, 0, 1}, 1},
      {"all 64 bits: (2^64 - 1) mod 3", 3, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    swarm.requests.clear();
    for (int i = 0; i < c.bidders; ++i) bid(static_cast<uint8_t>(10 + i));
    ASSERT_EQ(candidates().size(), static_cast<size_t>(c.bidders));
    const size_t leaves_before = node->envelope_logger().leaf_count();
    node->set_current_slot(777);

    const uint64_t accept_nonce = accept(c.conv);
    ASSERT_EQ(swarm.requests.size(), 2u) << "the ACCEPT, then the assignment";
    EXPECT_EQ(swarm.requests[0].first, counterparty_peer);
    const AgentId chosen = candidates()[c.position];
    // The bidder's own peer, not the relay its bid came through.
    EXPECT_EQ(swarm.requests[1].first, gate::peer_id_of_agent(chosen));
    EXPECT_NE(swarm.requests[1].first, relay);
    auto assign = Envelope::from_cbor(swarm.requests[1].second);
    ASSERT_TRUE(assign);
    EXPECT_EQ(assign->msg_type, MsgType::NOTARIZE_ASSIGN);
    EXPECT_EQ(assign->sender, node->agent_id());
    EXPECT_EQ(assign->recipient, chosen);
    EXPECT_EQ(assign->payload, base::Bytes(chosen.begin(), chosen.end())) << "the payload names the notary";
    EXPECT_EQ(assign->conversation_id, c.conv);
    EXPECT_EQ(assign->slot, 777u);
    EXPECT_EQ(assign->nonce, accept_nonce + 1);
    EXPECT_TRUE(assign->validate(0, node->agent_id(), batch::now_micros()));
    ASSERT_EQ(node->batch().notarize_assigns.size(), 1u);
    EXPECT_EQ(node->batch().notarize_assigns[0], (protocol::TaskSelectionEntry{c.conv, chosen, 777}));
    EXPECT_EQ(node->envelope_logger().leaf_count(), leaves_before + 1) << "the ACCEPT only";
  }
}

TEST_F(NotaryTest, WithoutCandidatesNothingIsAssignedAndNoNonceUsed) {
  const uint64_t nonce = accept({1});
  EXPECT_EQ(swarm.requests.size(), 1u);
  EXPECT_EQ(node->outbound().nonce_counter(), nonce);
  EXPECT_TRUE(node->batch().notarize_assigns.empty());

  // This node's own bid, heard back from the mesh, makes no candidate.
  node->peer_states().set_verifying_key(node->agent_id(), node->agent_id());
  auto own = protocol::ed25519::SigningKey::from_seed({42});
  gossip(kNotary, signed_by(own, MsgType::NOTARIZE_BID, {}, {}), relay);
  EXPECT_TRUE(node->notary_candidates().empty());
  const uint64_t again = accept({2});
  EXPECT_EQ(swarm.requests.size(), 2u);
  EXPECT_EQ(node->outbound().nonce_counter(), again);
}

TEST_F(NotaryTest, EveryBidderStaysACandidateForLaterConversations) {
  for (uint8_t s = 20; s < 23; ++s) bid(s);
  for (uint8_t n = 0; n < 6; ++n) accept({n});
  ASSERT_EQ(node->batch().notarize_assigns.size(), 6u);
  const auto list = candidates();
  for (uint8_t n = 0; n < 6; ++n) EXPECT_EQ(node->batch().notarize_assigns[n].agent, list[n % 3]) << int(n);
}

}  // namespace
}  // namespace node
