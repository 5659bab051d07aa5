// PeerScore: the gossipsub v1.1 peer score (P1 to P7) of every peer we know.
//
// Peers are keyed by their peer id bytes. Counters decay every
// `decay_interval`; a disconnected peer's counters are kept for
// `retain_score` so that reconnecting does not wash a bad score away.
#pragma once

#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "p2p/gossipsub.hpp"

namespace p2p::gossipsub {

class PeerScore {
 public:
  explicit PeerScore(PeerScoreParams params);

  double score(const std::string& peer, TimePoint now) const;

  void add_peer(const std::string& peer, const std::string& ip, TimePoint now);
  void remove_peer(const std::string& peer, TimePoint now);

  void graft(const std::string& peer, const TopicId& topic, TimePoint now);
  void prune(const std::string& peer, const TopicId& topic, TimePoint now);

  // A valid message seen for the first time, from `peer`.
  void first_delivery(const std::string& peer, const std::string& msg_id, const TopicId& topic, TimePoint now);
  // A further copy of a message already seen.
  void duplicate_delivery(const std::string& peer, const std::string& msg_id, const TopicId& topic, TimePoint now);
  // A message that failed validation (P4).
  void invalid_delivery(const std::string& peer, const TopicId& topic);
  // P7: `count` protocol violations.
  void add_penalty(const std::string& peer, double count);
  void set_app_score(const std::string& peer, double value);

  // Decays counters, refreshes time in mesh, forgets expired peers and
  // delivery records. Call at least every decay interval.
  void refresh(TimePoint now);

 private:
  struct TopicStats {
    bool in_mesh = false;
    TimePoint graft_time{};
    Duration mesh_time{};
    double first_message_deliveries = 0;
    double mesh_message_deliveries = 0;
    bool mesh_message_deliveries_active = false;
    double mesh_failure_penalty = 0;
    double invalid_message_deliveries = 0;
  };
  struct PeerStats {
    bool connected = false;
    TimePoint expire{};
    std::map<TopicId, TopicStats> topics;
    std::string ip;
    double behaviour_penalty = 0;
    double app_score = 0;
  };
  struct DeliveryRecord {
    TimePoint first_seen{};
    std::set<std::string> peers;
  };

  const TopicScoreParams* params_for(const TopicId& topic) const;
  TopicStats* topic_stats(PeerStats& stats, const TopicId& topic);
  void mark_mesh_delivery(PeerStats& stats, const TopicId& topic);
  void apply_mesh_failure(TopicStats& ts, const TopicScoreParams& p);

  PeerScoreParams params_;
  std::unordered_map<std::string, PeerStats> peers_;
  std::unordered_map<std::string, std::set<std::string>> peers_by_ip_;
  std::unordered_map<std::string, DeliveryRecord> deliveries_;
  std::multimap<TimePoint, std::string> delivery_expiry_;
  TimePoint last_decay_{};
  bool decayed_once_ = false;
};

}  // namespace p2p::gossipsub
