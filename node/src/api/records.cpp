/*
 * Turns the API's records into JSON text through a JsonWriter that each function drives from start
 * to end. The snapshots and the send confirmation go through write_json, which writes into a
 * caller's writer; their to_json forms wrap that call with a fresh writer, so a record reads the
 * same alone or embedded. Inbox records and events build their own object directly. Keys come out
 * in the order of the calls, so moving a line changes the text clients receive.
 */
#include "api/records.hpp"

#include "api/json_writer.hpp"

namespace api {
namespace {

void write_feedback(JsonWriter& w, const FeedbackView& v) {
  w.begin_object();
  w.field("conversation_id", v.conversation_id);
  w.field("is_dispute", v.is_dispute);
  // The byte fields are widened first because the 8-bit integer types are character types and
  // could be taken for one. The braces make the compiler refuse a conversion that might lose a
  // value, and score takes the signed type so that -1 stays -1.
  w.field("outcome", std::uint64_t{v.outcome});
  w.field("role", std::uint64_t{v.role});
  w.field("score", std::int64_t{v.score});
  w.field("target_agent", v.target_agent);
  w.end_object();
}

void write_notarize_bid(JsonWriter& w, const NotarizeBidView& v) {
  w.begin_object();
  w.field("bid_type", std::uint64_t{v.bid_type});
  w.field("conversation_id", v.conversation_id);
  w.field("opaque_b64", v.opaque_b64);
  w.end_object();
}

void write_deliver(JsonWriter& w, const DeliverView& v) {
  w.begin_object();
  w.field("content_type", v.content_type);
  w.field("conversation_id", v.conversation_id);
  w.field("inline_b64", v.inline_b64);
  w.field("payload_size", v.payload_size);
  w.field("payload_uri", v.payload_uri);
  w.end_object();
}

template <class V, class F>
void optional_object(JsonWriter& w, std::string_view key, const std::optional<V>& v, F write) {
  // The key goes out before the test, and each branch then supplies exactly one value for it.
  // Skipping the null branch would leave a key without a value.
  w.key(key);
  if (v) write(w, *v);
  else w.null();
}

}  // namespace

std::string to_json(const InboundEnvelope& r) {
  JsonWriter w;
  w.begin_object();
  w.field("msg_type", r.msg_type);
  w.field("sender", r.sender);
  w.field("recipient", r.recipient);
  w.field("conversation_id", r.conversation_id);
  w.field("slot", r.slot);
  w.field("nonce", r.nonce);
  w.field("payload_b64", r.payload_b64);
  optional_object(w, "feedback", r.feedback, write_feedback);
  optional_object(w, "notarize_bid", r.notarize_bid, write_notarize_bid);
  optional_object(w, "deliver", r.deliver, write_deliver);
  w.end_object();
  return std::move(w).take();
}

std::string to_json(const ApiEvent& e) {
  JsonWriter w;
  w.begin_object();
  // The lambda is instantiated once per alternative, and the discarded branches are not compiled
  // for that type, which is why v.sender may be named although other events lack it. decay_t
  // strips the const reference from decltype(v); without it no comparison would match.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, EnvelopeEvent>) {
          w.field("type", "envelope");
          w.field("sender", v.sender);
          w.field("msg_type", v.msg_type);
          w.field("slot", v.slot);
        } else if constexpr (std::is_same_v<V, PeerRegisteredEvent>) {
          w.field("type", "peer_registered");
          w.field("agent_id", v.agent_id);
          w.field("peer_id", v.peer_id);
        } else if constexpr (std::is_same_v<V, ReputationUpdateEvent>) {
          w.field("type", "reputation_update");
          w.field("agent_id", v.agent_id);
          w.field("reliability", v.reliability);
          w.field("cooperation", v.cooperation);
        } else {
          // The last branch takes whatever the tests above did not name, today only
          // BatchSubmittedEvent. A new alternative needs its own branch, or it lands here.
          w.field("type", "batch_submitted");
          w.field("epoch", v.epoch);
          w.field("message_count", v.message_count);
          w.field("batch_hash", v.batch_hash);
        }
      },
      e);
  w.end_object();
  return std::move(w).take();
}

void write_json(JsonWriter& w, const SentConfirmation& r) {
  w.begin_object();
  w.field("nonce", r.nonce);
  w.field("payload_hash", r.payload_hash);
  w.end_object();
}

// Follows the key order, not the struct's: last_active_epoch precedes peer_id here, though it is
// declared after it.
void write_json(JsonWriter& w, const PeerSnapshot& r) {
  w.begin_object();
  w.field("agent_id", r.agent_id);
  w.field("last_active_epoch", r.last_active_epoch);
  w.field("peer_id", r.peer_id);
  w.end_object();
}

void write_json(JsonWriter& w, const ReputationSnapshot& r) {
  w.begin_object();
  w.field("agent_id", r.agent_id);
  w.field("cooperation", r.cooperation);
  w.field("last_active_epoch", r.last_active_epoch);
  w.field("notary_accuracy", r.notary_accuracy);
  w.field("reliability", r.reliability);
  w.field("total_disputes", r.total_disputes);
  w.field("total_tasks", r.total_tasks);
  w.end_object();
}

void write_json(JsonWriter& w, const BatchSnapshot& r) {
  w.begin_object();
  w.field("agent_id", r.agent_id);
  w.field("batch_hash", r.batch_hash);
  w.field("epoch", r.epoch);
  w.field("log_merkle_root", r.log_merkle_root);
  w.field("message_count", r.message_count);
  w.end_object();
}

template <class R>
static std::string write_one(const R& r) {
  JsonWriter w;
  write_json(w, r);
  return std::move(w).take();
}

std::string to_json(const SentConfirmation& r) { return write_one(r); }
std::string to_json(const PeerSnapshot& r) { return write_one(r); }
std::string to_json(const ReputationSnapshot& r) { return write_one(r); }
std::string to_json(const BatchSnapshot& r) { return write_one(r); }

}  // namespace api
