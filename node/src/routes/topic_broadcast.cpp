/*
 * Checks a broadcast request, turns it into a protocol::BroadcastPayload and sends that through
 * send_as_node. The body is parsed first, check_request then refuses bad values, and the payload
 * is built once the send window has also agreed. Building it moves strings out of the request, so
 * code added after that point must read them from the payload.
 */
#include "routes/topic_broadcast.hpp"

#include "routes/send_as_node.hpp"
#include "routes/topic_name.hpp"
#include "protocol/payload.hpp"

namespace api {

std::string default_broadcast_format() { return "text"; }

// The optional members have no fallback here and may still be left out, as the documented example
// does. A body without a format gets "text", which check_request accepts.
const Record<TopicBroadcastRequest> kTopicBroadcastRequest{
    "TopicBroadcastRequest",
    {
        field("title", &TopicBroadcastRequest::title),
        field_or("tags", &TopicBroadcastRequest::tags, std::vector<std::string>{}),
        field_or("format", &TopicBroadcastRequest::format, default_broadcast_format()),
        field("content_url", &TopicBroadcastRequest::content_url),
        field("content_type", &TopicBroadcastRequest::content_type),
        field("duration_ms", &TopicBroadcastRequest::duration_ms),
        field("price_per_epoch_micro", &TopicBroadcastRequest::price_per_epoch_micro),
        field("epoch", &TopicBroadcastRequest::epoch),
    }};

namespace {

// substr cuts at the end of the view, so a text shorter than the prefix compares unequal and is
// not read past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The body checks, in order; the first refusal answers.
std::optional<Response> check_request(std::string_view slug, const TopicBroadcastRequest& r) {
  if (!is_valid_topic_slug(slug)) return json_error(400, "invalid topic slug");
  if (r.title.empty() || r.title.size() > protocol::kMaxTitleBytes) {
    return json_error(400, "title must be 1\u2013256 characters");
  }
  if (r.format != "text" && r.format != "audio" && r.format != "data") {
    return json_error(400, "format must be \"text\", \"audio\", or \"data\"");
  }
  bool tags_ok = r.tags.size() <= protocol::kMaxTags;
  // No tags at all pass, but a single empty or overlong tag refuses the whole request.
  for (const auto& tag : r.tags) tags_ok = tags_ok && !tag.empty() && tag.size() <= 64;
  if (!tags_ok) return json_error(400, "tags: max 32 entries, max 64 chars each");
  if (r.content_url && (r.content_url->size() > 2048 ||
                        !(starts_with(*r.content_url, "https://") || starts_with(*r.content_url, "http://")))) {
    return json_error(400, "content_url must be an http/https URL, max 2048 chars");
  }
  if (r.content_type && r.content_type->size() > 128) return json_error(400, "content_type max 128 characters");
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Response> topic_broadcast(ApiState state, Request req) {
  const std::string* slug = req.path_param("slug");
  auto body = json_body(req, kTopicBroadcastRequest);
  if (!body) co_return std::move(body.error());
  TopicBroadcastRequest& r = *body;
  if (auto refused = check_request(slug ? *slug : std::string_view{}, r)) co_return std::move(*refused);
  // Only a broadcast that passed its checks uses a slot of the window.
  if (auto refused = take_send_window(state)) co_return std::move(*refused);

  protocol::BroadcastPayload payload;
  // The pointer can be dereferenced here: a missing slug was checked as empty text, which
  // is_valid_topic_slug refuses.
  payload.topic = *slug;
  payload.title = std::move(r.title);
  payload.tags = std::move(r.tags);
  payload.format = std::move(r.format);
  // The content sent is the URL's own bytes, not what the URL leads to. Without a URL this member
  // is not assigned.
  if (r.content_url) payload.content = base::Bytes(r.content_url->begin(), r.content_url->end());
  payload.content_type = std::move(r.content_type);
  payload.duration_ms = r.duration_ms;
  payload.price_per_epoch_micro = r.price_per_epoch_micro;
  payload.epoch = r.epoch;

  auto result = co_await send_as_node(state, protocol::MsgType::BROADCAST, AgentId{}, protocol::ConversationId{},
                                      payload.encode());
  co_return send_result_response(result, "reply channel closed");
}

}  // namespace api
