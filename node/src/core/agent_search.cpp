#include "core/agent_search.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "core/aggregator_records.hpp"
#include "core/node_log.hpp"
#include "http/address_policy.hpp"
#include "http/url.hpp"
#include "protocol/hash.hpp"

namespace node {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::string>> validated_aggregator_url(std::optional<std::string> text,
                                                                    std::shared_ptr<http::Resolver> resolver) {
  if (!text) co_return std::nullopt;
  // Userinfo and query may carry credentials: the lines show the URL without.
  const std::string shown = http::loggable_url(*text);
  auto url = http::Url::parse(*text);
  if (!url) {
    kLog.warn("Ignoring invalid --aggregator-url '{}': {}", shown, url.error().to_string());
    co_return std::nullopt;
  }
  auto checked = co_await http::check_url(http::AddressRules::aggregator, *url, std::move(resolver));
  if (checked) co_return url->serialize();
  const base::Error& e = checked.error();
  switch (static_cast<http::UrlCheckErrc>(e.kind().value())) {
    case http::UrlCheckErrc::scheme:
      kLog.warn("Ignoring non-HTTPS aggregator URL: {}", shown);
      break;
    case http::UrlCheckErrc::no_host:
      kLog.warn("Ignoring aggregator URL without host: {}", shown);
      break;
    case http::UrlCheckErrc::lookup:
      kLog.warn("Ignoring aggregator URL; failed to resolve host '{}': {}", url->host,
                e.cause() ? e.cause()->message() : e.message());
      break;
    case http::UrlCheckErrc::no_addresses:
      kLog.warn("Ignoring aggregator URL; host '{}' resolved to no addresses", url->host);
      break;
    case http::UrlCheckErrc::local_host:
    case http::UrlCheckErrc::private_address:
      kLog.warn("Ignoring aggregator URL with host resolving to local/private IPs: {}", shown);
      break;
  }
  co_return std::nullopt;
}

namespace {

// The capability as the search's query value: ASCII letters, digits, "-"
// and "_" stand as they are, every other byte becomes %XX. So no byte of a
// remote peer's query can end the value, add a parameter or start the
// fragment, "." "~" "!" "'" "(" ")" "*" reach the aggregator escaped like
// the rest of ASCII punctuation, and text beyond ASCII travels as its
// UTF-8 bytes, which the aggregator's URL reader decodes back to the same
// text (a code point written out in hexadecimal would read as other bytes).
std::string encode_capability(std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(query.size());
  for (char c : query) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string agent_search_url(std::string_view base, std::string_view query) {
  auto url = http::Url::parse(base);
  if (!url) return {};
  http::Url search = url->below("agents/search");
  search.rest += "?capability=" + encode_capability(query) + "&limit=20";
  return search.serialize();
}

std::optional<protocol::Envelope> discover_response(std::string_view body, const AgentSearch& search,
                                                    uint64_t now_micros) {
  // Read in order and written back in order: the answer passes unchanged.
  // Writing a document out recurses, so one nested deeper than any real
  // answer is refused when it is read.
  bool too_deep = false;
  nlohmann::ordered_json::parser_callback_t depth_check = [&too_deep](int depth, nlohmann::ordered_json::parse_event_t,
                                                                     nlohmann::ordered_json&) {
    if (depth > aggregator_record::kMaxJsonDepth) too_deep = true;
    return !too_deep;
  };
  auto doc = nlohmann::ordered_json::parse(body, depth_check, false);
  if (doc.is_discarded() || too_deep) return std::nullopt;
  std::string payload = "{\"results\":" + doc.dump() + ",\"type\":\"discover_response\"}";
  protocol::Envelope env;
  env.version = 1;
  env.msg_type = protocol::MsgType::ADVERTISE;
  env.sender = search.self;
  env.recipient = search.asker;
  env.timestamp = now_micros;
  env.slot = 0;
  env.nonce = 0;
  env.conversation_id = search.conversation;
  env.payload = base::Bytes(payload.begin(), payload.end());
  env.payload_hash = protocol::hash::keccak256(env.payload);
  env.payload_len = static_cast<uint32_t>(env.payload.size());
  env.signature = {};
  return env;
}

asio::awaitable<void> run_agent_search(AgentSearch search, std::shared_ptr<const http::Client> client,
                                       api::ApiState state, std::chrono::milliseconds timeout) {
  // A named request: g++ 12 destroys a braced temporary inside co_await twice.
  http::Request request{.url = search.url, .timeout = timeout, .policy = http::address_policy(http::AddressRules::aggregator)};
  auto answer = co_await client->send(std::move(request));
  if (!answer || !answer->ok()) {
    kLog.debug("DISCOVER: aggregator search failed for query={}", search.query);
    co_return;
  }
  auto env = discover_response(answer->body, search, protocol::now_micros());
  if (!env) co_return;
  state.push_inbound(*env, 0);
  kLog.debug("DISCOVER: sent capability search results back to requester");
}

}  // namespace node
