/*
 * Tests both ends of topic broadcasting: the POST handler that checks a request and queues a
 * BROADCAST for the node loop, and the WebSocket handler that streams one topic's broadcasts to a
 * client. The harness plays the node loop and records what was queued, so the tests can decode the
 * payload that would be sent. For the stream, envelopes are pushed into the node's state and the
 * frames written to a fake socket are examined after a poll. Both handlers check their topic
 * names, but by different rules.
 */
#include "routes/topic_broadcast.hpp"

#include <gtest/gtest.h>

#include "routes/topic_stream.hpp"
#include "node_loop_fake.hpp"
#include "protocol/payload.hpp"

namespace {

using api_test::ApiHarness;
using api_test::LoopMode;

using api_test::kSecret;

// The handler reads the slug from `path_params`, which is filled by hand because no router runs.
// The slug is moved there only after the path has been built from it.
api::Request broadcast(std::string slug, std::string body, std::optional<std::string> token = kSecret) {
  api::Request r = api_test::json_post("/topics/" + slug + "/broadcast", std::move(body), std::move(token));
  r.path_params = {{"slug", std::move(slug)}};
  return r;
}

// Some cases break two rules at once to pin down the order of the checks: a wrong token wins over
// a bad slug, a bad slug over an empty title, and a bad format over an empty tag. Most lengths lie
// one past their limit, such as the URL with 8 + 2041 = 2049 characters.
TEST(TopicBroadcast, RefusalsInCheckOrderUseNoSlot) {
  // 86 euro signs of 3 bytes each make 258 bytes. The title is refused although it has only 86
  // characters, so the limit of 256 counts bytes.
  const std::string three_byte = [] {
    std::string s;
    for (int i = 0; i < 86; ++i) s += "\u20ac";
    return s;
  }();
  // One tag more than the 32 allowed, each of them valid by itself, so only the number can be the
  // reason for refusal.
  std::string tags33 = "[";
  for (int i = 0; i < 33; ++i) tags33 += std::string(i ? "," : "") + "\"t\"";
  tags33 += "]";
  const struct {
    std::string name;
    api::Request req;
    unsigned status;
    std::string body;
  } cases[] = {
      {"missing title", broadcast("news", "{}"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `title`"},
      {"null tags", broadcast("news", R"({"title":"t","tags":null})"), 422,
       "Failed to deserialize the JSON body into the target type: tags: "},
      {"short array", broadcast("news", R"(["t",[],"text"])"), 422,
       "Failed to deserialize the JSON body into the target type: invalid length 3, expected struct "
       "TopicBroadcastRequest with 8 elements"},
      {"token", broadcast("a.b", R"({"title":""})", "nope"), 401, R"({"error":"unauthorized"})"},
      {"slug before title", broadcast("a.b", R"({"title":""})"), 400, R"({"error":"invalid topic slug"})"},
      {"slug space", broadcast("a b", R"({"title":"t"})"), 400, R"({"error":"invalid topic slug"})"},
      {"slug slash", broadcast("a/b", R"({"title":"t"})"), 400, R"({"error":"invalid topic slug"})"},
      {"slug 129", broadcast(std::string(129, 'a'), R"({"title":"t"})"), 400, R"({"error":"invalid topic slug"})"},
      {"empty title", broadcast("news", R"({"title":""})"), 400, R"({"error":"title must be 1–256 characters"})"},
      {"258-byte title", broadcast("news", "{\"title\":\"" + three_byte + "\"}"), 400,
       R"({"error":"title must be 1–256 characters"})"},
      {"format case", broadcast("news", R"({"title":"t","format":"Text"})"), 400,
       R"({"error":"format must be \"text\", \"audio\", or \"data\""})"},
      {"format video", broadcast("news", R"({"title":"t","format":"video","tags":[""]})"), 400,
       R"({"error":"format must be \"text\", \"audio\", or \"data\""})"},
      {"33 tags", broadcast("news", "{\"title\":\"t\",\"tags\":" + tags33 + "}"), 400,
       R"({"error":"tags: max 32 entries, max 64 chars each"})"},
      {"empty tag", broadcast("news", R"({"title":"t","tags":[""]})"), 400,
       R"({"error":"tags: max 32 entries, max 64 chars each"})"},
      {"65-byte tag", broadcast("news", "{\"title\":\"t\",\"tags\":[\"" + std::string(65, 'x') + "\"]}"), 400,
       R"({"error":"tags: max 32 entries, max 64 chars each"})"},
      {"ftp", broadcast("news", R"({"title":"t","content_url":"ftp://x"})"), 400,
       R"({"error":"content_url must be an http/https URL, max 2048 chars"})"},
      {"scheme in capitals", broadcast("news", R"({"title":"t","content_url":"HTTP://x"})"), 400,
       R"({"error":"content_url must be an http/https URL, max 2048 chars"})"},
      {"long url", broadcast("news", "{\"title\":\"t\",\"content_url\":\"https://" + std::string(2041, 'x') + "\"}"), 400,
       R"({"error":"content_url must be an http/https URL, max 2048 chars"})"},
      {"content type", broadcast("news", "{\"title\":\"t\",\"content_type\":\"" + std::string(129, 'x') + "\"}"), 400,
       R"({"error":"content_type max 128 characters"})"},
  };
  // One harness serves all the cases, so the two checks after the loop cover every refusal
  // together.
  ApiHarness h(api_test::with_secret(kSecret));
  h.start_loop();
  for (const auto& c : cases) {
    api::Response r = h.call(api::topic_broadcast, c.req);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Only the beginning is compared, because some expected texts, such as the one ending in
    // `tags: `, leave out the rest of the parser's message.
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.name << ": " << r.body;
  }
  EXPECT_TRUE(h.queued.empty());
  // A refusal made before the node loop is asked must not use up the sender's allowance in the
  // send window. `NodeLoopAnswers` shows the other side, where the count is 1.
  EXPECT_EQ(h.state()->send_window.snapshot().count, 0u);
}

TEST(TopicBroadcast, BuildsTheBroadcast) {
  // The slug holds a non-ASCII letter, a colon and an underscore, all of which are accepted and
  // must reach the payload unchanged.
  ApiHarness h(api_test::with_secret(kSecret));
  h.start_loop();
  api::Response r = h.call(api::topic_broadcast,
                           broadcast("z\u00fcrich:wx_1", R"({"title":"storm","tags":["a","b"],"content_url":"http://",)"
                                                        R"("content_type":"","duration_ms":5,"epoch":9})"));
  ASSERT_EQ(r.status, 200u) << r.body;
  // A hash of 64 equal letters is the harness's answer and not computed from this payload, so the
  // handler is seen to pass on what the loop replied.
  EXPECT_EQ(r.body, "{\"nonce\":1,\"payload_hash\":\"" + std::string(64, 'c') + "\"}");
  ASSERT_EQ(h.queued.size(), 1u);
  EXPECT_EQ(h.queued[0].msg_type, protocol::MsgType::BROADCAST);
  EXPECT_EQ(h.queued[0].recipient, api::AgentId{});
  EXPECT_EQ(h.queued[0].conversation_id, protocol::ConversationId{});
  auto p = protocol::BroadcastPayload::decode(h.queued[0].payload);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->topic, "z\u00fcrich:wx_1");
  EXPECT_EQ(p->title, "storm");
  EXPECT_EQ(p->tags, (std::vector<std::string>{"a", "b"}));
  // The request named no format, so this is the default.
  EXPECT_EQ(p->format, "text");
  EXPECT_EQ(p->content, base::Bytes({'h', 't', 't', 'p', ':', '/', '/'}));
  EXPECT_EQ(p->content_type, "");
  EXPECT_EQ(p->duration_ms, 5u);
  EXPECT_EQ(p->epoch, 9u);
  // Optional fields that the request left out must stay unset in the payload and not turn into
  // zeros.
  EXPECT_FALSE(p->chunk_index || p->total_chunks || p->price_per_epoch_micro);
}

TEST(TopicBroadcast, NodeLoopAnswers) {
  // The first callback sends the request for each prepared loop answer, the second inspects the
  // harness afterwards. The request itself is valid, so each outcome is decided by the loop and
  // not by the handler's checks.
  api_test::expect_loop_answers(
      api_test::loop_refusals(R"({"error":"reply channel closed"})"),
      [](ApiHarness& h) { return h.call(api::topic_broadcast, broadcast("news", R"({"title":"t"})")); },
      [](ApiHarness& h, const api_test::LoopAnswer&) {
        EXPECT_EQ(h.state()->send_window.snapshot().count, 1u);  // the node loop's refusals count
      });
}

// The topic stream: opening it asks the node to subscribe, and it passes on
// only BROADCASTs of its own topic.
protocol::Envelope broadcast_envelope(std::string topic, std::uint64_t nonce) {
  protocol::BroadcastPayload p;
  p.topic = std::move(topic);
  p.title = "t";
  p.format = "text";
  // A new key for each call means that each envelope comes from a different sender. The tests tell
  // them apart by nonce.
  auto key = protocol::ed25519::SigningKey::generate();
  return protocol::Envelope::build(protocol::MsgType::BROADCAST, key.public_key(), api::AgentId{}, 1, nonce,
                                   protocol::ConversationId{}, p.encode(), key);
}

TEST(TopicStream, FollowsOneTopic) {
  ApiHarness h;
  // In a query string `+` stands for a space, so the topic arrives as ` news ` and is trimmed. The
  // next check expects the trimmed name in the subscription request.
  api::Response r = h.call(api::ws_topics_handler, api_test::ws_get("/ws/topics", "topic=+news+"));
  ASSERT_EQ(r.status, 101u) << r.body;
  EXPECT_EQ(h.parts.topic_rx.try_receive(), std::optional<std::string>("news"));
  api_test::FakeWs ws;
  auto done = api_test::start_stream(h, r, ws);
  h.state().push_inbound(broadcast_envelope("news", 1), 3);
  h.state().push_inbound(broadcast_envelope("News", 2), 3);
  h.state().push_inbound(broadcast_envelope("sport", 3), 3);
  auto key = protocol::ed25519::SigningKey::generate();
  h.state().push_inbound(protocol::Envelope::build(protocol::MsgType::BROADCAST, key.public_key(), api::AgentId{}, 1, 4,
                                                   protocol::ConversationId{}, base::Bytes{1, 2}, key),
                         3);  // not a broadcast payload
  h.state().push_inbound(broadcast_envelope("news", 5), 3);
  h.poll();
  // Of five envelopes only nonces 1 and 5 pass. Number 2 differs in case, 3 has another topic, and
  // 4 carries two bytes that do not decode; that 5 still arrives shows that such a payload is
  // skipped without ending the stream.
  ASSERT_EQ(ws.frames.size(), 2u);
  EXPECT_NE(ws.frames[0].find("\"msg_type\":\"BROADCAST\""), std::string::npos);
  EXPECT_NE(ws.frames[0].find("\"nonce\":1,"), std::string::npos);
  EXPECT_NE(ws.frames[1].find("\"nonce\":5,"), std::string::npos);
  // With the socket broken, one more matching envelope gives the stream something to send. The
  // stream must then finish and not linger for a client that is gone.
  ws.broken = true;
  h.state().push_inbound(broadcast_envelope("news", 6), 3);
  h.poll();
  EXPECT_TRUE(*done);
}

TEST(TopicStream, Refusals) {
  // With a key configured the token is needed, and it travels in the query. `+++` trims to nothing
  // and `a%2Fb` decodes to `a/b`, so both are refused. `a.b` and a space inside the name are
  // accepted here, while the broadcast handler refuses both in a slug.
  ApiHarness h(api_test::with_config({.api_read_keys = {"reader"}}));
  const struct {
    std::string query;
    unsigned status;
    std::string body;
  } cases[] = {
      {"token=reader", 400, "Failed to deserialize query string: missing field `topic`"},
      {"topic=news", 401, ""},
      {"topic=news&token=wrong", 401, ""},
      {"topic=+++&token=reader", 400, R"({"error":"invalid topic"})"},
      {"topic=a%2Fb&token=reader", 400, R"({"error":"invalid topic"})"},
      {"topic=a..b&token=reader", 400, R"({"error":"invalid topic"})"},
      {"topic=" + std::string(129, 'x') + "&token=reader", 400, R"({"error":"invalid topic"})"},
      {"topic=a.b&token=reader", 101, ""},
      {"topic=two+words&token=reader", 101, ""},
  };
  for (const auto& c : cases) {
    api::Response r = h.call(api::ws_topics_handler, api_test::ws_get("/ws/topics", c.query));
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

TEST(TopicStream, OpensWhenTheSubscriptionQueueIsFull) {
  ApiHarness h;
  // Nothing receives these, so they stay queued. The test counts on 64 filling the queue; with a
  // larger capacity the first request below would no longer meet a full one.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(h.state().try_send_sub_topic("t"));
  api::Response r = h.call(api::ws_topics_handler, api_test::ws_get("/ws/topics", "topic=news"));
  EXPECT_EQ(r.status, 101u);
  // A closed receiver is the other way for the subscription request to fail. In both cases the
  // client still gets its stream, status 101.
  h.parts.topic_rx.close();
  r = h.call(api::ws_topics_handler, api_test::ws_get("/ws/topics", "topic=news"));
  EXPECT_EQ(r.status, 101u);
  EXPECT_EQ(api::debug_quoted("a\"b\\\n\x01"), "\"a\\\"b\\\\\\n\\u{1}\"");
}

}  // namespace
