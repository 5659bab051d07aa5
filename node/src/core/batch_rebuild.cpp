#include "core/batch_rebuild.hpp"

#include "protocol/payload.hpp"

namespace node {

void BatchRebuild::add(const LoggedEnvelope& record) {
  using protocol::MsgType;
  const protocol::Envelope& env = record.envelope;
  // A record whose byte is missing (a crash between the two writes) is
  // judged as the restart's marks judge it: the node's own envelopes were
  // sent, and the others came the way their type travels.
  LogPath path = record.path;
  if (path == LogPath::unknown) {
    path = env.sender == self_              ? LogPath::sent
           : protocol::is_gossip_type(env.msg_type) ? LogPath::gossip
                                                    : LogPath::bilateral;
  }
  if (path == LogPath::sent && env.sender == self_) slot_ = env.slot;
  ++records_;
  // Every record was counted when it was logged, whichever way it came.
  batch_.record_message(protocol::code(env.msg_type), env.sender, slot_);
  switch (path) {
    case LogPath::bilateral:
      batch_.record_bilateral(env, slot_);
      break;
    case LogPath::gossip:
      // Feedback about this node, which comes on the reputation topic: the
      // only topic the node's peers publish FEEDBACK on.
      if (env.msg_type == MsgType::FEEDBACK) {
        auto fb = protocol::FeedbackPayload::decode(env.payload);
        if (fb && fb->target_agent == self_) {
          batch_.record_feedback(
              protocol::FeedbackEventEntry{fb->conversation_id, env.sender, fb->score, fb->outcome, fb->role, slot_});
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace node
