#include "core/inbound.hpp"

#include <boost/asio/post.hpp>

#include "core/aggregator_records.hpp"
#include "core/node_log.hpp"
#include "protocol/payload.hpp"

namespace node {

namespace asio = boost::asio;
using protocol::Envelope;

void InboundHandlers::handle_feedback_envelope(const Envelope& env) {
  auto fb = protocol::FeedbackPayload::decode(env.payload);
  if (!fb) {
    kLog.debug("FEEDBACK payload parse failed: {}", fb.error().message());
    return;
  }
  kLog.info("FEEDBACK from {} → {} score={} outcome={}", hex_of(env.sender), hex_of(fb->target_agent), fb->score,
            fb->outcome);
  // The rater is not involved: a score is about its target alone.
  t_.reputation.apply_feedback(fb->target_agent, fb->score, fb->role, t_.epochs.current());
  if (t_.aggregator.url()) t_.aggregator.push(aggregator_record::feedback(env, *fb, t_.slot));

  const ReputationVector& v = *t_.reputation.find(fb->target_agent);
  std::string target = hex(fb->target_agent);
  t_.api.send_event(api::ApiEvent{api::ReputationUpdateEvent{target, v.reliability, v.cooperation}});
  t_.api.upsert_reputation(fb->target_agent,
                           api::ReputationSnapshot{target, v.reliability, v.cooperation, v.notary_accuracy,
                                                   v.total_tasks, v.total_disputes, v.last_active_epoch});

  if (fb->target_agent != t_.agent_id) return;
  t_.batch.record_feedback(
      protocol::FeedbackEventEntry{fb->conversation_id, env.sender, fb->score, fb->outcome, fb->role, t_.slot});
  if (fb->score > 0) {
    services::PortfolioBounty bounty{fb->score / 10.0, hex(env.sender), hex(fb->conversation_id),
                                     t_.epochs.now_micros() / 1'000'000};
    // Recorded in memory; the history file follows on the API's blocking
    // pool, one write for many bounties when they come fast.
    t_.api.record_portfolio_event(std::move(bounty));
  }
}

}  // namespace node
