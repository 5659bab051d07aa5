/*
 * Turns a protocol envelope into the record the API shows: ids become hex text, the payload
 * becomes base64, and add_view adds a decoded view for the message types it knows.
 */
#include "base/base64.hpp"
#include "api/state.hpp"
#include "protocol/payload.hpp"

namespace api {
namespace {

// The decoded views of the three payloads an inbox record shows; a payload
// that does not decode shows as null, with no error anywhere.
void add_view(InboundEnvelope& r, const protocol::Envelope& e) {
  switch (e.msg_type) {
    case protocol::MsgType::FEEDBACK:
      if (auto p = protocol::FeedbackPayload::decode(e.payload)) {
        // The values fill the view by position, so their order must follow the order of its
        // members.
        r.feedback = FeedbackView{base::to_hex(p->conversation_id), p->is_dispute, p->outcome,
                                  p->role,  p->score,
                                  base::to_hex(p->target_agent)};
      }
      break;
    case protocol::MsgType::NOTARIZE_BID:
      if (auto p = protocol::NotarizeBidPayload::decode(e.payload)) {
        r.notarize_bid = NotarizeBidView{p->bid_type, base::to_hex(p->conversation_id), base::base64::encode(p->opaque)};
      }
      break;
    case protocol::MsgType::DELIVER:
      if (auto p = protocol::DeliverPayload::decode(e.payload)) {
        DeliverView v;
        v.content_type = p->content_type;
        v.conversation_id = base::to_hex(p->conversation_id);
        // Set only when the payload carries its data inline; otherwise the size and URI alone
        // describe it.
        if (p->inline_data) v.inline_b64 = base::base64::encode(*p->inline_data);
        v.payload_size = p->payload_size;
        v.payload_uri = p->payload_uri;
        r.deliver = std::move(v);
      }
      break;
    default:
      break;
  }
}

}  // namespace

// The slot comes from the caller, as the envelope is not asked for one.
InboundEnvelope make_inbound_envelope(const protocol::Envelope& e, std::uint64_t slot) {
  InboundEnvelope r;
  r.msg_type = std::string(protocol::display_name(e.msg_type));
  r.sender = base::to_hex(e.sender);
  r.recipient = base::to_hex(e.recipient);
  r.conversation_id = base::to_hex(e.conversation_id);
  r.slot = slot;
  r.nonce = e.nonce;
  // The raw payload is kept for every type, so a reader still gets the bytes when no view could be
  // made.
  r.payload_b64 = base::base64::encode(e.payload);
  add_view(r, e);
  return r;
}

}  // namespace api
