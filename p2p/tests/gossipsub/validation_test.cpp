// Extended validation: messages the application has not judged yet are
// delivered but not spread; its verdict decides forwarding and penalties.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "gossipsub/fixture.hpp"

namespace p2p::gossipsub {
namespace {

using namespace testing;
using std::chrono::seconds;


GossipsubConfig validating(size_t max_pending = 4096) {
  GossipsubConfig c;
  c.validate_messages = true;
  c.max_pending_validations = max_pending;
  return c;
}

// Eight peers: five end up in the mesh (grafted while it is thin), three
// outside it receive gossip.
struct ValidationFixture : RouterFixture {
  explicit ValidationFixture(GossipsubConfig c = validating()) : RouterFixture(kBroadcastTopic, 8, std::move(c), 3) {
    auto mesh = r->mesh_peers(kBroadcastTopic);
    for (size_t i = 0; i < peers.size(); ++i) {
      (std::find(mesh.begin(), mesh.end(), peers[i].id) != mesh.end() ? in_mesh : outside).push_back(i);
    }
  }
  std::vector<size_t> in_mesh, outside;
  Keypair author = Keypair::generate();

  std::vector<MessageEvent> messages() {
    std::vector<MessageEvent> out;
    while (auto ev = r->next_event()) {
      if (auto* m = std::get_if<MessageEvent>(&*ev)) out.push_back(std::move(*m));
    }
    return out;
  }
  // Which peers got a copy of the message since the last drain.
  std::vector<size_t> receivers(const std::string& data) {
    std::vector<size_t> out;
    for (size_t i = 0; i < peers.size(); ++i) {
      auto msgs = messages_in(peers[i].drain(*r));
      if (std::any_of(msgs.begin(), msgs.end(), [&](const auto& m) { return m.data() == data; })) out.push_back(i);
    }
    return out;
  }
};

MessageId mid(const std::string& s) { return MessageId(s.begin(), s.end()); }

pb::RPC iwant_of(const std::string& id) {
  pb::RPC rpc;
  rpc.mutable_control()->add_iwant()->add_message_ids(id);
  return rpc;
}

TEST(GossipsubExtendedValidation, UnjudgedMessagesAreDeliveredButNeitherForwardedNorGossiped) {
  ValidationFixture f;
  ASSERT_EQ(f.in_mesh.size(), 5u);
  ASSERT_EQ(f.outside.size(), 3u);
  RawPeer& src = f.peers[f.in_mesh[0]];
  pb::Message m = signed_message(f.author, kBroadcastTopic, "held", 1);
  std::string id = message_id(m);
  ASSERT_TRUE(src.publish(*f.r, m));

  auto delivered = f.messages();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].propagation_source, src.id);
  EXPECT_EQ(f.r->pending_validations(), 1u);
  EXPECT_TRUE(f.receivers("held").empty());

  // Not served on request, not advertised at the heartbeat.
  RawPeer& asker = f.peers[f.outside[0]];
  ASSERT_TRUE(asker.send(*f.r, iwant_of(id)));
  EXPECT_TRUE(messages_in(asker.drain(*f.r)).empty());
  // Two heartbeats: a cached message would be advertised at the second even
  // to peers whose id form is not known.
  f.heartbeat();
  f.heartbeat();
  for (size_t i : f.outside) {
    auto ids = ihave_ids_in(f.peers[i].drain(*f.r));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0);
  }

  f.r->report_validation_result(mid(id), src.id, ValidationResult::accept);
  EXPECT_EQ(f.r->pending_validations(), 0u);
  std::vector<size_t> want(f.in_mesh.begin() + 1, f.in_mesh.end());
  EXPECT_EQ(f.receivers("held"), want);
  ASSERT_TRUE(asker.send(*f.r, iwant_of(id)));
  EXPECT_EQ(messages_in(asker.drain(*f.r)).size(), 1u);
  // Advertised once a heartbeat old, to peers whose id form is not known.
  f.heartbeat();
  f.drain_all();
  f.heartbeat();
  auto ids = ihave_ids_in(f.peers[f.outside[1]].drain(*f.r));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1);
}

TEST(GossipsubExtendedValidation, VerdictDecidesForwardingAndPenalties) {
  struct Case {
    ValidationResult result;
    bool forwarded;
    bool penalised;  // source, the peer that sent a copy while we waited, and one sending a copy afterwards
  };
  const Case cases[] = {
      {ValidationResult::accept, true, false},
      {ValidationResult::reject, false, true},
      {ValidationResult::ignore, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    ValidationFixture f;
    RawPeer& src = f.peers[f.in_mesh[0]];
    RawPeer& early = f.peers[f.in_mesh[1]];
    RawPeer& late = f.peers[f.outside[0]];
    RawPeer& bystander = f.peers[f.in_mesh[2]];
    pb::Message m = signed_message(f.author, kBroadcastTopic, "judged", 1);
    std::string id = message_id(m);
    ASSERT_TRUE(src.publish(*f.r, m));
    ASSERT_TRUE(early.publish(*f.r, m));
    ASSERT_EQ(f.messages().size(), 1u);

    f.r->report_validation_result(mid(id), src.id, c.result);
    auto got = f.receivers("judged");
    if (c.forwarded) {
      // Neither back to the source nor to the peer that already has it.
      std::vector<size_t> want(f.in_mesh.begin() + 2, f.in_mesh.end());
      EXPECT_EQ(got, want);
    } else {
      EXPECT_TRUE(got.empty());
    }

    ASSERT_TRUE(late.publish(*f.r, m));
    EXPECT_TRUE(f.messages().empty()) << "a judged message is never delivered again";
    EXPECT_TRUE(f.receivers("judged").empty());
    for (RawPeer* p : {&src, &early, &late}) {
      if (c.penalised) {
        EXPECT_LT(f.r->score(p->id), 0.0);
      } else {
        EXPECT_GE(f.r->score(p->id), 0.0);
      }
    }
    EXPECT_EQ(f.r->score(bystander.id), 0.0);
    // A second copy from the same late peer is not charged twice.
    double late_score = f.r->score(late.id);
    ASSERT_TRUE(late.publish(*f.r, m));
    EXPECT_EQ(f.r->score(late.id), late_score);
    EXPECT_EQ(f.r->pending_validations(), 0u);
  }
}

TEST(GossipsubExtendedValidation, UnreportedMessagesExpireAndLateReportsChangeNothing) {
  ValidationFixture f;
  RawPeer& src = f.peers[f.in_mesh[0]];
  pb::Message m = signed_message(f.author, kBroadcastTopic, "forgotten", 1);
  ASSERT_TRUE(src.publish(*f.r, m));
  ASSERT_EQ(f.messages().size(), 1u);
  for (int i = 0; i < 3; ++i) f.heartbeat();  // 30 s: the validation timeout
  EXPECT_EQ(f.r->pending_validations(), 0u);
  EXPECT_EQ(f.r->stats().validations_expired, 1u);

  f.r->report_validation_result(mid(message_id(m)), src.id, ValidationResult::accept);
  EXPECT_EQ(f.r->stats().validations_unknown, 1u);
  EXPECT_TRUE(f.receivers("forgotten").empty());
  ASSERT_TRUE(src.publish(*f.r, m));
  EXPECT_TRUE(f.messages().empty()) << "still in the seen cache";
}

TEST(GossipsubExtendedValidation, AReportNamingAnotherPeerChangesNothing) {
  ValidationFixture f;
  RawPeer& src = f.peers[f.in_mesh[0]];
  RawPeer& other = f.peers[f.in_mesh[1]];
  pb::Message m = signed_message(f.author, kBroadcastTopic, "mine", 1);
  ASSERT_TRUE(src.publish(*f.r, m));
  f.r->report_validation_result(mid(message_id(m)), other.id, ValidationResult::reject);
  EXPECT_EQ(f.r->stats().validations_unknown, 1u);
  EXPECT_EQ(f.r->score(other.id), 0.0);
  EXPECT_EQ(f.r->score(src.id), 0.0);
  EXPECT_EQ(f.r->pending_validations(), 1u);
}

TEST(GossipsubExtendedValidation, AFullPendingSetRefusesNewMessagesWithoutLosingThem) {
  ValidationFixture f(validating(2));
  RawPeer& src = f.peers[f.in_mesh[0]];
  std::vector<pb::Message> msgs;
  for (uint64_t i = 1; i <= 3; ++i) msgs.push_back(signed_message(f.author, kBroadcastTopic, "m" + std::to_string(i), i));
  for (const auto& m : msgs) ASSERT_TRUE(src.publish(*f.r, m));
  auto delivered = f.messages();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(f.r->stats().validations_refused, 1u);
  EXPECT_EQ(f.r->pending_validations(), 2u);

  f.r->report_validation_result(delivered[0].message_id, src.id, ValidationResult::accept);
  // The refused message was not marked seen: a later copy gets through.
  ASSERT_TRUE(f.peers[f.in_mesh[1]].publish(*f.r, msgs[2]));
  auto again = f.messages();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].message.data, mid("m3"));
  EXPECT_GE(f.r->score(src.id), 0.0);
}

// One peer floods messages faster than the application judges them. It
// fills the pending set with its own and then only its own are refused: a
// message from another peer takes the place of the flooder's oldest untaken
// one, is the next but one event out, and the dropped message is not marked
// seen, so a later copy of it is judged.
TEST(GossipsubExtendedValidation, AFloodingPeerCannotCrowdOutAnotherPeersMessages) {
  struct Case {
    const char* name;
    GossipsubConfig cfg;
  };
  GossipsubConfig by_entries = validating(8);
  GossipsubConfig by_bytes = validating();
  by_bytes.max_pending_bytes = 8 * (1000 + kBroadcastTopic.size());
  GossipsubConfig unvalidated;
  unvalidated.max_events = 8;
  const Case cases[] = {{"pending entries", by_entries}, {"pending bytes", by_bytes}, {"events without validation", unvalidated}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValidationFixture f(c.cfg);
    RawPeer& flooder = f.peers[f.in_mesh[0]];
    RawPeer& honest = f.peers[f.in_mesh[1]];
    RawPeer& later = f.peers[f.in_mesh[2]];
    std::vector<pb::Message> flood;
    for (uint64_t i = 1; i <= 20; ++i) {
      flood.push_back(signed_message(f.author, kBroadcastTopic, std::string(1000, char('a' + i)), i));
      ASSERT_TRUE(flooder.publish(*f.r, flood.back()));
    }
    EXPECT_EQ(f.r->stats().validations_refused, 12u) << "the flooder's own are refused once it holds the set";
    pb::Message mine = signed_message(Keypair::generate(), kBroadcastTopic, "honest", 1);
    ASSERT_TRUE(honest.publish(*f.r, mine));
    EXPECT_EQ(f.r->stats().messages_evicted, 1u);

    std::vector<GossipsubEvent> out;
    while (auto ev = f.r->next_event()) out.push_back(std::move(*ev));
    ASSERT_EQ(out.size(), 8u);
    ASSERT_TRUE(std::holds_alternative<MessageEvent>(out[1]));
    EXPECT_EQ(std::get<MessageEvent>(out[1]).message.data, mid("honest")) << "served in turn, not behind the flood";
    EXPECT_EQ(std::get<MessageEvent>(out[0]).message.data, mid(flood[1].data())) << "the oldest was dropped";
    if (c.cfg.validate_messages) {
      for (const auto& ev : out) {
        const auto& m = std::get<MessageEvent>(ev);
        f.r->report_validation_result(m.message_id, m.propagation_source, ValidationResult::ignore);
      }
    }
    // Neither the dropped message nor the refused ones count as seen.
    for (size_t i : {size_t{0}, size_t{8}, size_t{19}}) {
      ASSERT_TRUE(later.publish(*f.r, flood[i]));
      auto again = f.messages();
      ASSERT_EQ(again.size(), 1u) << "message " << i;
      EXPECT_EQ(again[0].propagation_source, later.id);
      if (c.cfg.validate_messages) {
        f.r->report_validation_result(again[0].message_id, later.id, ValidationResult::ignore);
      }
    }
  }
}

// Many peer ids behind one address share that address's part of a full
// set: a peer from another address takes its messages' places until both
// addresses hold as many, while a newcomer among them gets no more than
// their own.
TEST(GossipsubExtendedValidation, PeersBehindOneAddressShareItsPart) {
  struct Case {
    const char* name;
    std::string address;  // the newcomer's
    size_t admitted;      // of its 4 messages
  };
  const Case cases[] = {{"another address", "10.0.0.2", 4}, {"the flooders' address", "10.0.0.1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    GossipsubRouter r(Keypair::generate(), validating(8), clock.fn());
    ASSERT_TRUE(*r.subscribe(kBroadcastTopic));
    std::vector<RawPeer> flooders(4);
    RawPeer newcomer;
    for (auto& p : flooders) r.add_peer(p.id, PeerProtocol::meshsub_v11, false, "10.0.0.1");
    r.add_peer(newcomer.id, PeerProtocol::meshsub_v11, false, c.address);
    Keypair author = Keypair::generate();
    uint64_t seq = 0;
    for (auto& p : flooders) {
      for (int i = 0; i < 2; ++i, ++seq) ASSERT_TRUE(p.publish(r, signed_message(author, kBroadcastTopic, "f", seq)));
    }
    ASSERT_EQ(r.pending_validations(), 8u);
    for (int i = 0; i < 4; ++i, ++seq) ASSERT_TRUE(newcomer.publish(r, signed_message(author, kBroadcastTopic, "n", seq)));
    size_t from_newcomer = 0;
    while (auto ev = r.next_event()) {
      if (auto* m = std::get_if<MessageEvent>(&*ev)) from_newcomer += m->propagation_source == newcomer.id;
    }
    EXPECT_EQ(from_newcomer, c.admitted);
    EXPECT_EQ(r.pending_validations(), 8u);
  }
}

// A copy refused for its relay's sake (the application's rate window of
// that peer is full): the next copy from another peer is delivered and
// judged afresh, while the refused peers' further copies stay duplicates.
TEST(GossipsubExtendedValidation, RetryRefusesOneRelaysCopyAndTakesTheNextFromAnother) {
  ValidationFixture f;
  RawPeer& busy = f.peers[f.in_mesh[0]];
  RawPeer& early = f.peers[f.in_mesh[1]];  // sends its copy while the first is judged
  RawPeer& next = f.peers[f.outside[0]];
  RawPeer& last = f.peers[f.in_mesh[2]];
  pb::Message m = signed_message(f.author, kBroadcastTopic, "again", 1);
  std::string id = message_id(m);
  ASSERT_TRUE(busy.publish(*f.r, m));
  ASSERT_TRUE(early.publish(*f.r, m));
  ASSERT_EQ(f.messages().size(), 1u);
  f.r->report_validation_result(mid(id), busy.id, ValidationResult::retry);
  EXPECT_TRUE(f.receivers("again").empty()) << "a refused copy is not carried on";
  EXPECT_EQ(f.r->stats().messages_retried, 1u);

  // The copy that came while the first waited is judged now, on its own relay.
  auto waiting = f.messages();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].propagation_source, early.id);
  EXPECT_EQ(f.r->pending_validations(), 1u) << "in place of the refused copy";
  f.r->report_validation_result(mid(id), early.id, ValidationResult::retry);
  EXPECT_TRUE(f.messages().empty());
  EXPECT_EQ(f.r->pending_validations(), 0u);

  for (RawPeer* p : {&busy, &early}) {
    ASSERT_TRUE(p->publish(*f.r, m));
    EXPECT_TRUE(f.messages().empty()) << "a refused peer's copy is judged once";
  }
  ASSERT_TRUE(next.publish(*f.r, m));
  auto delivered = f.messages();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].propagation_source, next.id);
  f.r->report_validation_result(mid(id), next.id, ValidationResult::accept);
  std::vector<size_t> want(f.in_mesh.begin() + 2, f.in_mesh.end());
  EXPECT_EQ(f.receivers("again"), want) << "accepted, it goes to the mesh peers that have no copy";

  // Accepted once, every further copy is a duplicate, and nobody lost score.
  ASSERT_TRUE(last.publish(*f.r, m));
  EXPECT_TRUE(f.messages().empty());
  for (RawPeer* p : {&busy, &early, &next, &last}) EXPECT_GE(f.r->score(p->id), 0.0);
  EXPECT_EQ(f.r->pending_validations(), 0u);
}

// A relay whose rate window is full is the first to bring every message,
// and the other relays' copies follow it at once, before its verdict (or
// after it). Each copy is judged on its own relay's window, in the order the
// copies came, and every message is taken once. The application's windows
// are played by a budget of verdicts per peer.
TEST(GossipsubExtendedValidation, ARefusedFirstRelayCostsNoMessage) {
  struct Case {
    const char* name;
    std::vector<uint32_t> budgets;  // the later relays' windows; the first relay's is full
    bool before_verdict;            // the later copies come while the first waits
    size_t taken_from;              // the later relay whose copies are taken
  };
  const Case cases[] = {
      {"one copy right behind", {1000}, true, 0},
      {"three copies right behind", {1000, 1000, 1000}, true, 0},
      {"the second relay's window full too", {0, 1000, 1000}, true, 1},
      {"one copy after the verdict", {1000}, false, 0},
  };
  constexpr uint64_t kMessages = 15;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GossipsubConfig cfg = validating();
    cfg.score.default_topic->first_message_deliveries_weight = 1.0;  // P2: one point a first delivery
    ValidationFixture f(cfg);
    RawPeer& hostile = f.peers[0];
    std::vector<RawPeer*> honest;
    for (size_t i = 0; i < c.budgets.size(); ++i) honest.push_back(&f.peers[1 + i]);
    std::map<PeerId, uint32_t> budget{{hostile.id, 0}};
    for (size_t i = 0; i < honest.size(); ++i) budget[honest[i]->id] = c.budgets[i];

    std::set<std::string> taken;
    std::map<std::string, std::vector<PeerId>> judged;  // each message's relays, in the order they were judged
    auto validate = [&] {
      for (auto ev = f.messages(); !ev.empty(); ev = f.messages()) {
        for (const auto& m : ev) {
          std::string id(m.message_id.begin(), m.message_id.end());
          judged[id].push_back(m.propagation_source);
          uint32_t& left = budget[m.propagation_source];
          bool ok = left > 0;
          if (ok) {
            --left;
            EXPECT_TRUE(taken.insert(id).second) << "taken twice";
          }
          f.r->report_validation_result(m.message_id, m.propagation_source,
                                        ok ? ValidationResult::accept : ValidationResult::retry);
        }
      }
    };
    for (uint64_t seq = 1; seq <= kMessages; ++seq) {
      pb::Message m = signed_message(f.author, kBroadcastTopic, "env" + std::to_string(seq), seq);
      ASSERT_TRUE(hostile.publish(*f.r, m));
      if (!c.before_verdict) validate();
      for (RawPeer* p : honest) ASSERT_TRUE(p->publish(*f.r, m));
      validate();
      f.clock.advance(std::chrono::milliseconds(1));
    }

    EXPECT_EQ(taken.size(), kMessages);
    std::vector<PeerId> order{hostile.id};
    for (size_t i = 0; i <= c.taken_from; ++i) order.push_back(honest[i]->id);
    size_t out_of_order = 0;
    for (const auto& [id, relays] : judged) out_of_order += relays != order;
    EXPECT_EQ(judged.size(), kMessages);
    EXPECT_EQ(out_of_order, 0u) << "messages whose copies were not judged in the order they came";
    EXPECT_EQ(f.r->pending_validations(), 0u);
    // The accepting relay earned a first delivery for each; the refused
    // relays lost nothing, the relays behind it earned nothing.
    EXPECT_EQ(f.r->score(hostile.id), 0.0);
    for (size_t i = 0; i < honest.size(); ++i) {
      EXPECT_EQ(f.r->score(honest[i]->id), i == c.taken_from ? double(kMessages) : 0.0) << "relay " << i;
    }
  }
}

TEST(GossipsubExtendedValidation, WithoutValidationMessagesAreForwardedAtOnce) {
  ValidationFixture f(GossipsubConfig{});
  RawPeer& src = f.peers[f.in_mesh[0]];
  ASSERT_TRUE(src.publish(*f.r, signed_message(f.author, kBroadcastTopic, "direct", 1)));
  EXPECT_EQ(f.messages().size(), 1u);
  EXPECT_EQ(f.r->pending_validations(), 0u);
  EXPECT_EQ(f.receivers("direct").size(), 4u);
}

}  // namespace
}  // namespace p2p::gossipsub
