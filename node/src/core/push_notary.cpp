/*
 * Carries out the start-up requests to the aggregator and judges what comes back. A call first
 * passes its URL through `access.check`, so a refused URL ends it before anything is signed or
 * sent; the request then goes out through the shared client under `access.policy`. The two POSTs
 * share `post_signed_json` and sign their body, while the pull signs its path and hands the answer
 * to `parse_pending`. That step reads only the JSON list: the envelope inside a message is decoded
 * and verified by `open_held_message`. Failures come back as `base::Error` values.
 */
#include "core/push_notary.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/base64.hpp"
#include "core/aggregator_client.hpp"
#include "core/aggregator_records.hpp"
#include "core/node_log.hpp"
#include "protocol/hash.hpp"
#include "protocol/message.hpp"

namespace node::push_notary {

namespace asio = boost::asio;

namespace {

std::unexpected<base::Error> fail(Errc kind, std::string message) {
  return std::unexpected(base::Error(std::move(message)).with_kind(kind));
}
// An error of this exchange over the lower-level one that caused it, which
// keeps its own kind; the one-line form reads "message: cause".
std::unexpected<base::Error> fail(Errc kind, std::string message, base::Error cause) {
  return std::unexpected(base::Error(std::move(message), std::move(cause)).with_kind(kind));
}

// Strips every trailing "/", so that a path beginning with "/" can be appended without doubling
// it; "a//" becomes "a", and a text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Whether a held envelope may be delivered to `self`: addressed to it, or a
// gossip type addressed to no one.
bool addressed_to(const protocol::Envelope& env, const protocol::AgentId& self) {
  if (env.recipient == self) return true;
  return env.recipient == protocol::AgentId{} && protocol::is_gossip_type(env.msg_type);
}

http::Request signed_post(const std::string& base, std::string_view path, std::string body,
                          const protocol::ed25519::SigningKey& key, const Access& access) {
  http::Request r;
  r.method = http::Method::post;
  r.url = base + std::string(path);
  // Signed before the move below empties `body`, and over the exact bytes that are sent;
  // serialising the JSON again in between could make the signature cover a different text.
  r.headers.emplace_back("X-Signature", signature_header(key, base::as_bytes(body)));
  r.body = std::move(body);
  r.timeout = access.timeout;
  r.read_error_body = false;
  r.policy = access.policy;
  return r;
}

}  // namespace

std::string_view name_of(Errc kind) {
  switch (kind) {
    case Errc::refused_url:
      return "push_notary.refused_url";
    case Errc::status:
      return "push_notary.status";
    case Errc::body:
      return "push_notary.body";
    case Errc::held_base64:
      return "push_notary.held_base64";
    case Errc::held_cbor:
      return "push_notary.held_cbor";
    case Errc::held_invalid:
      return "push_notary.held_invalid";
  }
  return "unknown";
}

std::error_code make_error_code(Errc kind) {
  // A `std::error_code` keeps a pointer to its category, and categories compare by address, so
  // there must be a single instance that outlives the codes made from it.
  static const base::KindCategory<Errc> category("push_notary", name_of);
  return {static_cast<int>(kind), category};
}

Access Access::strict(std::shared_ptr<http::Resolver> resolver) {
  Access a;
  a.check = [resolver](std::string url) { return validated_aggregator_url(std::move(url), resolver); };
  a.policy = http::address_policy(http::AddressRules::aggregator_start_up);
  return a;
}

asio::awaitable<base::Result<std::string>> validated_aggregator_url(std::string text,
                                                                    std::shared_ptr<http::Resolver> resolver) {
  auto url = http::Url::parse(text);
  if (!url) {
    co_return fail(Errc::refused_url, fmt::format("invalid aggregator URL '{}'", http::loggable_url(text)),
                   std::move(url.error()));
  }
  auto checked = co_await http::check_url(http::AddressRules::aggregator_start_up, *url, std::move(resolver));
  // The result is the serialised form of the parsed URL, not the caller's text, so the requests
  // use what was checked.
  if (checked) co_return without_trailing_slashes(url->serialize());
  const base::Error& e = checked.error();
  // Brackets off: an IPv6 literal is named as the address it is.
  const std::string host = url->bare_host();
  // Only the number of the kind is read, not its category, so this relies on `check_url` failing
  // with `UrlCheckErrc` kinds alone. The cases share the kind `refused_url` and differ in their
  // message; a number without a case ends in the private-address message after the switch.
  switch (static_cast<http::UrlCheckErrc>(e.kind().value())) {
    case http::UrlCheckErrc::scheme:
      co_return fail(Errc::refused_url, "aggregator URL must use https://");
    case http::UrlCheckErrc::no_host:
      co_return fail(Errc::refused_url, "aggregator URL is missing a host");
    case http::UrlCheckErrc::local_host:
      co_return fail(Errc::refused_url, "aggregator URL host is local/private");
    case http::UrlCheckErrc::lookup:
      // The resolver's own error, below the check's "cannot resolve".
      co_return fail(Errc::refused_url, fmt::format("failed to resolve aggregator host '{}'", host),
                     e.cause() ? *e.cause() : e);
    case http::UrlCheckErrc::no_addresses:
      co_return fail(Errc::refused_url, fmt::format("aggregator host '{}' resolved to no addresses", host));
    case http::UrlCheckErrc::private_address:
      break;
  }
  co_return fail(Errc::refused_url, fmt::format("aggregator host '{}' resolves to local/private IP", host));
}

base::Result<std::vector<PendingMessage>> parse_pending(std::string_view body) {
  // The five keys of an element, each at most once; the depth cap keeps a
  // hostile answer from nesting without end.
  static const std::unordered_set<std::string> kKeys = {"id", "from", "msg_type", "payload", "ts"};
  bool repeated = false;
  bool too_deep = false;
  std::unordered_set<std::string> seen;
  // In a list of messages the array starts at depth 0, a message object at depth 1, and its keys
  // come at depth 2. For [{"id":"a","id":"b"}] the set is cleared at the object, takes the first
  // `id` and rejects the second, which sets `repeated`. Keys of an object nested in a message come
  // at depth 3 or more and are not counted.
  nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                nlohmann::json& parsed) {
    if (depth > aggregator_record::kMaxJsonDepth) too_deep = true;
    if (event == nlohmann::json::parse_event_t::object_start && depth == 1) seen.clear();
    if (event == nlohmann::json::parse_event_t::key && depth == 2 && parsed.is_string()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (kKeys.contains(k) && !seen.insert(k).second) repeated = true;
    }
    // Returning false discards values but does not stop the parser, so the flag is kept and tested
    // again after the parse.
    return !too_deep;
  };
  auto doc = nlohmann::json::parse(body.begin(), body.end(), watch, false);
  if (doc.is_discarded() || too_deep) return fail(Errc::body, "pending messages: the answer is not JSON");
  if (repeated) return fail(Errc::body, "pending messages: a key appears twice in one message");
  if (!doc.is_array()) return fail(Errc::body, "pending messages: the answer is not a JSON array");
  std::vector<PendingMessage> out;
  out.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& m = doc[i];
    if (!m.is_object()) return fail(Errc::body, fmt::format("pending message {}: not an object", i));
    PendingMessage p;
    // The fields are tried in this order, so a message with only `id` and `from` fails on
    // `msg_type`. The pairs point into `p`, and each string is copied there only once its type is
    // known.
    for (auto [key, into] : {std::pair{"id", &p.id}, std::pair{"from", &p.from}, std::pair{"msg_type", &p.msg_type},
                             std::pair{"payload", &p.payload}}) {
      auto it = m.find(key);
      if (it == m.end()) return fail(Errc::body, fmt::format("pending message {}: missing field `{}`", i, key));
      if (!it->is_string()) return fail(Errc::body, fmt::format("pending message {}: `{}` is not a string", i, key));
      *into = it->get<std::string>();
    }
    auto ts = m.find("ts");
    if (ts == m.end()) return fail(Errc::body, fmt::format("pending message {}: missing field `ts`", i));
    // The parser stores an integer without a minus sign as unsigned if it fits in 64 bits. So -1,
    // 5.0, "5" and 18446744073709551616 (2^64, which becomes a float) are refused here.
    if (!ts->is_number_unsigned()) {
      return fail(Errc::body, fmt::format("pending message {}: `ts` is not an unsigned integer", i));
    }
    p.ts = ts->get<uint64_t>();
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// The push-token and wake calls: the URL checked again, then `body` signed
// and POSTed to `path`. `body_name` names the body when it cannot be written
// (a token that is not UTF-8), `call` the call when the answer is no 2xx.
asio::awaitable<base::Status> post_signed_json(std::string url, std::string_view path, nlohmann::json body,
                                               std::string_view body_name, std::string_view call,
                                               const protocol::ed25519::SigningKey& key,
                                               std::shared_ptr<const http::Client> client, const Access& access) {
  // `key` and `access` are references used after this suspension, so the caller must keep both
  // alive until the call ends; the coroutine's own share keeps `client` alive.
  auto base = co_await access.check(std::move(url));
  if (!base) co_return base::fail(std::move(base.error()));
  std::string text;
  try {
    // `dump` throws on a string that is not valid UTF-8; it is caught so that the caller gets an
    // error value and not an exception.
    text = body.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return fail(Errc::body, fmt::format("{} body: {}", body_name, e.what()));
  }
  auto answer = co_await client->send(signed_post(*base, path, std::move(text), key, access));
  if (!answer) co_return base::fail(std::move(answer.error()));
  if (!answer->ok()) co_return fail(Errc::status, fmt::format("{} returned HTTP {}", call, answer->status_text()));
  co_return base::Status{};
}

}  // namespace

asio::awaitable<base::Status> register_fcm_token(std::string url, std::string agent_id_hex, std::string token,
                                                 const protocol::ed25519::SigningKey& key,
                                                 std::shared_ptr<const http::Client> client, const Access& access) {
  nlohmann::json body;
  body["agent_id"] = std::move(agent_id_hex);
  body["fcm_token"] = std::move(token);
  // This function is no coroutine, so its locals are gone by the time the request runs: URL, body
  // and client are moved into the helper's by-value parameters, and the texts passed as string
  // views are literals.
  return post_signed_json(std::move(url), "/fcm/register", std::move(body), "push token", "FCM register", key,
                          std::move(client), access);
}

asio::awaitable<base::Status> set_sleep_mode(std::string url, std::string agent_id_hex, bool sleeping,
                                             const protocol::ed25519::SigningKey& key,
                                             std::shared_ptr<const http::Client> client, const Access& access) {
  nlohmann::json body;
  body["agent_id"] = std::move(agent_id_hex);
  body["sleeping"] = sleeping;
  return post_signed_json(std::move(url), "/fcm/sleep", std::move(body), "wake notice", "FCM sleep update", key,
                          std::move(client), access);
}

asio::awaitable<base::Result<std::vector<PendingMessage>>> pull_pending_messages(
    std::string url, std::string agent_id_hex, const protocol::ed25519::SigningKey& key,
    std::shared_ptr<const http::Client> client, const Access& access) {
  auto base = co_await access.check(std::move(url));
  if (!base) co_return base::fail(std::move(base.error()));
  // Signed without a leading "/": for the id "ab12" the signature covers "agents/ab12/pending",
  // and the slash is added only in the URL.
  const std::string path = fmt::format("agents/{}/pending", agent_id_hex);
  http::Request request;
  request.url = *base + "/" + path;
  request.headers.emplace_back("X-Signature", signature_header(key, base::as_bytes(path)));
  request.timeout = access.timeout;
  request.max_body = kMaxPendingBody;
  request.read_error_body = false;
  request.policy = access.policy;
  auto answer = co_await client->send(std::move(request));
  if (!answer) co_return base::fail(std::move(answer.error()));
  // Has to come before the `ok()` test, which would turn a 404 into an `Errc::status` failure.
  if (answer->status == 404) co_return std::vector<PendingMessage>{};
  if (!answer->ok()) co_return fail(Errc::status, fmt::format("Pending pull returned HTTP {}", answer->status_text()));
  co_return parse_pending(answer->body);
}

// Reads only `payload` from the message; sender, type and recipient are judged from the envelope
// inside it.
base::Result<protocol::Envelope> open_held_message(const PendingMessage& message, const protocol::AgentId& self) {
  auto bytes = base::base64::decode(message.payload);
  if (!bytes) return fail(Errc::held_base64, "the held message is not base64", std::move(bytes.error()));
  // Tested on the decoded size and before the CBOR is parsed, so an oversized message costs no
  // parse; a size of exactly the limit passes.
  if (bytes->size() > protocol::kMaxEnvelopeSize) {
    return fail(Errc::held_invalid, fmt::format("{} bytes, above the envelope limit of {}", bytes->size(),
                                          protocol::kMaxEnvelopeSize));
  }
  auto env = protocol::Envelope::from_cbor(*bytes);
  if (!env) return fail(Errc::held_cbor, "the held message is not an envelope", env.error().to_error());
  if (!env->signature_valid(env->sender)) return fail(Errc::held_invalid, "signature does not verify under its sender");
  // The hash is computed again from the payload received, so a payload changed under an unchanged
  // `payload_hash` is refused.
  if (protocol::hash::keccak256(env->payload) != env->payload_hash) {
    return fail(Errc::held_invalid, "payload does not match its hash");
  }
  if (!addressed_to(*env, self)) return fail(Errc::held_invalid, "not addressed to this node");
  return std::move(*env);
}

}  // namespace node::push_notary
