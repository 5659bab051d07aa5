/*
 * Keeps per-peer counters for each scored topic and turns them into one number on demand. Events
 * such as grafts, prunes and deliveries change the counters, and score() only reads and weighs
 * them. add_peer() has to come first, since events for an unknown peer change no counters.
 * refresh() must run regularly: it alone decays counters, advances mesh time, switches on the mesh
 * delivery check and drops expired peers and message records. An index from IP to connected peers
 * feeds the colocation penalty.
 */
#include "gossipsub/score.hpp"

#include <algorithm>
#include <cmath>

namespace p2p::gossipsub {

PeerScore::PeerScore(PeerScoreParams params) : params_(std::move(params)) {}

// An explicit entry wins over the default. A null result means the topic is unscored, and callers
// then skip it.
const TopicScoreParams* PeerScore::params_for(const TopicId& topic) const {
  if (auto it = params_.topics.find(topic); it != params_.topics.end()) return &it->second;
  if (params_.default_topic) return &*params_.default_topic;
  return nullptr;
}

PeerScore::TopicStats* PeerScore::topic_stats(PeerStats& stats, const TopicId& topic) {
  // Only scored topics keep counters, so a peer cannot make us hold state for
  // topics nobody scores.
  if (!params_for(topic)) return nullptr;
  // Creates the entry on first use, so the result is null only for unscored topics.
  return &stats.topics[topic];
}

double PeerScore::score(const std::string& peer, TimePoint) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return 0.0;
  const PeerStats& st = it->second;
  double topics_score = 0.0;
  for (const auto& [topic, ts] : st.topics) {
    const TopicScoreParams* p = params_for(topic);
    if (!p) continue;
    double t = 0.0;
    // mesh_time is as old as the last refresh(). The quantum check prevents a division by zero.
    if (ts.in_mesh && p->time_in_mesh_quantum.count() > 0) {
      double p1 = static_cast<double>(ts.mesh_time.count()) / static_cast<double>(p->time_in_mesh_quantum.count());
      t += std::min(p1, p->time_in_mesh_cap) * p->time_in_mesh_weight;
    }
    t += ts.first_message_deliveries * p->first_message_deliveries_weight;
    // The shortfall is squared: with a threshold of 5 and 2 deliveries, the deficit is 3 and the
    // term is 9 times the weight. The active flag spares peers that were grafted too recently to
    // have delivered much.
    if (ts.mesh_message_deliveries_active && ts.mesh_message_deliveries < p->mesh_message_deliveries_threshold) {
      double deficit = p->mesh_message_deliveries_threshold - ts.mesh_message_deliveries;
      t += deficit * deficit * p->mesh_message_deliveries_weight;
    }
    // Linear, because apply_mesh_failure() already squared the deficit when it added it.
    t += ts.mesh_failure_penalty * p->mesh_failure_penalty_weight;
    t += ts.invalid_message_deliveries * ts.invalid_message_deliveries * p->invalid_message_deliveries_weight;
    topics_score += t * p->topic_weight;
  }
  // Limits only the positive side, and a cap of 0 disables it. It is applied before the terms
  // below, so with a cap of 100, a topic sum of 150 and penalties of -30 give 70, not 100.
  if (params_.topic_score_cap > 0 && topics_score > params_.topic_score_cap) topics_score = params_.topic_score_cap;
  double s = topics_score;
  s += st.app_score * params_.app_specific_weight;
  if (!st.ip.empty()) {
    if (auto ip = peers_by_ip_.find(st.ip); ip != peers_by_ip_.end()) {
      double n = static_cast<double>(ip->second.size());
      // Only the surplus counts: 5 peers on one IP with a threshold of 3 give 2 squared, so 4
      // times the weight, for each of them.
      if (n > params_.ip_colocation_factor_threshold) {
        double surplus = n - params_.ip_colocation_factor_threshold;
        s += surplus * surplus * params_.ip_colocation_factor_weight;
      }
    }
  }
  if (st.behaviour_penalty > params_.behaviour_penalty_threshold) {
    double excess = st.behaviour_penalty - params_.behaviour_penalty_threshold;
    s += excess * excess * params_.behaviour_penalty_weight;
  }
  return s;
}

void PeerScore::add_peer(const std::string& peer, const std::string& ip, TimePoint) {
  // Reuses the entry of a peer that returns within its retention time, so its old counters still
  // apply.
  PeerStats& st = peers_[peer];
  st.connected = true;
  // A changed address must leave the old IP's set first, or the peer would count towards both.
  if (!st.ip.empty() && st.ip != ip) {
    if (auto it = peers_by_ip_.find(st.ip); it != peers_by_ip_.end()) {
      it->second.erase(peer);
      if (it->second.empty()) peers_by_ip_.erase(it);
    }
  }
  st.ip = ip;
  if (!ip.empty()) peers_by_ip_[ip].insert(peer);
}

// Turns a current delivery deficit into a lasting penalty that outlives mesh membership and fades
// only through decay. Callers must run it before clearing the active flag, which it tests.
void PeerScore::apply_mesh_failure(TopicStats& ts, const TopicScoreParams& p) {
  if (ts.mesh_message_deliveries_active && ts.mesh_message_deliveries < p.mesh_message_deliveries_threshold) {
    double deficit = p.mesh_message_deliveries_threshold - ts.mesh_message_deliveries;
    ts.mesh_failure_penalty += deficit * deficit;
  }
}

void PeerScore::remove_peer(const std::string& peer, TimePoint now) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  PeerStats& st = it->second;
  // Done before score() is called, so the departing peer no longer counts towards its own
  // colocation surplus.
  if (!st.ip.empty()) {
    if (auto ip = peers_by_ip_.find(st.ip); ip != peers_by_ip_.end()) {
      ip->second.erase(peer);
      if (ip->second.empty()) peers_by_ip_.erase(ip);
    }
  }
  // A peer in good standing has nothing to hide; forget it. A peer with a
  // negative score keeps it for a while, so reconnecting does not reset it.
  if (score(peer, now) > 0) {
    peers_.erase(it);
    return;
  }
  for (auto& [topic, ts] : st.topics) {
    if (ts.in_mesh) {
      if (const TopicScoreParams* p = params_for(topic)) apply_mesh_failure(ts, *p);
    }
    ts.in_mesh = false;
    ts.mesh_message_deliveries_active = false;
  }
  // From here refresh() may erase the entry once st.expire is reached. A score of exactly zero is
  // retained too.
  st.connected = false;
  st.expire = now + params_.retain_score;
}

void PeerScore::graft(const std::string& peer, const TopicId& topic, TimePoint now) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  TopicStats* ts = topic_stats(it->second, topic);
  if (!ts) return;
  ts->in_mesh = true;
  ts->graft_time = now;
  ts->mesh_time = Duration::zero();
  // Restarts the grace period; refresh() sets the flag again once mesh time exceeds the activation
  // time. The delivery count itself carries over from an earlier graft.
  ts->mesh_message_deliveries_active = false;
}

void PeerScore::prune(const std::string& peer, const TopicId& topic, TimePoint) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  auto t = it->second.topics.find(topic);
  if (t == it->second.topics.end()) return;
  // A repeated prune adds nothing, because the first one cleared the active flag.
  if (const TopicScoreParams* p = params_for(topic)) apply_mesh_failure(t->second, *p);
  t->second.in_mesh = false;
  t->second.mesh_message_deliveries_active = false;
}

void PeerScore::mark_mesh_delivery(PeerStats& st, const TopicId& topic) {
  const TopicScoreParams* p = params_for(topic);
  TopicStats* ts = topic_stats(st, topic);
  if (!p || !ts || !ts->in_mesh) return;
  ts->mesh_message_deliveries = std::min(ts->mesh_message_deliveries + 1, p->mesh_message_deliveries_cap);
}

void PeerScore::first_delivery(const std::string& peer, const std::string& msg_id, const TopicId& topic,
                               TimePoint now) {
  // The record is kept even if the peer is unknown or the topic unscored, so later copies from
  // other peers can still be timed against it.
  auto [rec, fresh] = deliveries_.try_emplace(msg_id);
  if (fresh) {
    rec->second.first_seen = now;
    delivery_expiry_.emplace(now + std::chrono::minutes(2), msg_id);
  }
  rec->second.peers.insert(peer);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  const TopicScoreParams* p = params_for(topic);
  TopicStats* ts = topic_stats(it->second, topic);
  if (!p || !ts) return;
  ts->first_message_deliveries = std::min(ts->first_message_deliveries + 1, p->first_message_deliveries_cap);
  // A first delivery earns both credits, but the mesh one only while the peer is in the mesh.
  mark_mesh_delivery(it->second, topic);
}

void PeerScore::duplicate_delivery(const std::string& peer, const std::string& msg_id, const TopicId& topic,
                                   TimePoint now) {
  auto rec = deliveries_.find(msg_id);
  if (rec == deliveries_.end()) return;
  // Each peer gets one chance per message. The first deliverer is already in the set, and a copy
  // that arrives too late uses up the chance as well.
  if (!rec->second.peers.insert(peer).second) return;
  const TopicScoreParams* p = params_for(topic);
  if (!p) return;
  // Only near-first copies count: a mesh peer must not earn P3 by echoing
  // back what it got from us.
  if (now - rec->second.first_seen > p->mesh_message_deliveries_window) return;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  mark_mesh_delivery(it->second, topic);
}

void PeerScore::invalid_delivery(const std::string& peer, const TopicId& topic) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  if (TopicStats* ts = topic_stats(it->second, topic)) ts->invalid_message_deliveries += 1;
}

void PeerScore::add_penalty(const std::string& peer, double count) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  it->second.behaviour_penalty += count;
}

void PeerScore::set_app_score(const std::string& peer, double value) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  it->second.app_score = value;
}

void PeerScore::refresh(TimePoint now) {
  size_t rounds = 0;
  // The first call only sets the baseline, so nothing decays in it.
  if (!decayed_once_) {
    decayed_once_ = true;
    last_decay_ = now;
  } else if (params_.decay_interval.count() > 0 && now > last_decay_) {
    rounds = static_cast<size_t>((now - last_decay_) / params_.decay_interval);
    // Advances by whole intervals, so the remainder carries over: after 2.5 intervals, 2 rounds
    // run and the half counts towards the next call.
    last_decay_ += params_.decay_interval * rounds;
  }
  // Bounds the loop after a long gap. last_decay_ has already moved past the dropped rounds, so
  // they are not made up later.
  rounds = std::min<size_t>(rounds, 1000);
  // Values below the cutoff snap to zero and end the loop early: 1.0 with factor 0.5 and cutoff
  // 0.1 goes 0.5, 0.25, 0.125, then 0.
  auto decay = [&](double& v, double factor) {
    for (size_t i = 0; i < rounds && v != 0; ++i) {
      v *= factor;
      if (v < params_.decay_to_zero) v = 0;
    }
  };
  for (auto it = peers_.begin(); it != peers_.end();) {
    PeerStats& st = it->second;
    // The IP index needs no cleanup here, since remove_peer() already took the peer out of it.
    if (!st.connected && now >= st.expire) {
      it = peers_.erase(it);
      continue;
    }
    for (auto& [topic, ts] : st.topics) {
      const TopicScoreParams* p = params_for(topic);
      if (!p) continue;
      decay(ts.first_message_deliveries, p->first_message_deliveries_decay);
      decay(ts.mesh_message_deliveries, p->mesh_message_deliveries_decay);
      decay(ts.mesh_failure_penalty, p->mesh_failure_penalty_decay);
      decay(ts.invalid_message_deliveries, p->invalid_message_deliveries_decay);
      // Runs even when no decay round is due, so mesh time follows every refresh.
      if (ts.in_mesh) {
        ts.mesh_time = now - ts.graft_time;
        if (ts.mesh_time > p->mesh_message_deliveries_activation) ts.mesh_message_deliveries_active = true;
      }
    }
    decay(st.behaviour_penalty, params_.behaviour_penalty_decay);
    ++it;
  }
  // Entries are taken earliest first, stopping at the first one still in the future. Once its
  // record is gone, a further duplicate of that message earns nothing.
  while (!delivery_expiry_.empty() && delivery_expiry_.begin()->first <= now) {
    deliveries_.erase(delivery_expiry_.begin()->second);
    delivery_expiry_.erase(delivery_expiry_.begin());
  }
}

}  // namespace p2p::gossipsub
