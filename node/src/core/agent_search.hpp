// Agent search for DISCOVER, and the check of the aggregator URL it uses.
//
// The node keeps the configured aggregator URL only when it is https, or
// names a local host (any scheme): a URL that leads to a private address
// over plain http from a remote-chosen place must never be used. A DISCOVER
// from the mesh becomes one unsigned GET of
// "{base}/agents/search?capability={query}&limit=20"; the answer comes back
// to the local agent application as an inbox envelope.
//
//   auto base = co_await node::validated_aggregator_url(config.aggregator_url);
//   co_spawn(ex, run_agent_search({agent_search_url(*base, q), q, me, asker, conv}, client, api), detached);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/state.hpp"
#include "http/client.hpp"
#include "http/resolver.hpp"
#include "protocol/envelope.hpp"

namespace node {

// The aggregator URL the node may use, in normalised form (its trailing "/"
// kept), or nothing; every refusal is logged as a warning. The check is
// `http::check_url` under the aggregator's rules: local hosts (localhost,
// *.localhost, *.local, local address literals) pass without a lookup and
// over any scheme; any other host must be https and neither be nor resolve
// to a local address. The node runs it when it starts, not when it is
// built, so that building a node sends nothing.
boost::asio::awaitable<std::optional<std::string>> validated_aggregator_url(
    std::optional<std::string> text, std::shared_ptr<http::Resolver> resolver = http::system_resolver());

// "{base path without trailing /}/agents/search?capability={query}&limit=20",
// the base's own query and fragment left out, the query encoded byte by
// byte over its UTF-8 form: ASCII letters, digits, "-" and "_" as they
// are, every other byte %XX (upper-case hexadecimal), so no byte of a
// remote peer's query can end the value or add a parameter.
// The empty text when `base` is no URL (a request to it fails).
std::string agent_search_url(std::string_view base, std::string_view query);

inline constexpr std::chrono::milliseconds kAgentSearchTimeout{5000};
// Searches a node runs at once. Any peer may send DISCOVERs, up to its rate
// window, and each holds a connection to the aggregator until it is
// answered: beyond this, a DISCOVER starts no search.
inline constexpr size_t kMaxAgentSearches = 16;

struct AgentSearch {
  std::string url;    // from agent_search_url
  std::string query;  // the raw query, for the log
  protocol::AgentId self{};
  protocol::AgentId asker{};
  protocol::ConversationId conversation{};
};

// The inbox envelope that carries a search answer back to the local
// application: an unsigned ADVERTISE (zero signature, slot 0, nonce 0) from
// this node to the asker, whose payload is
// {"results":<the answer>,"type":"discover_response"}. Nothing when the body
// is not one JSON value, or nests deeper than aggregator_record::kMaxJsonDepth.
std::optional<protocol::Envelope> discover_response(std::string_view body, const AgentSearch& search,
                                                    uint64_t now_micros);

// The search task: the GET (under the aggregator's address rule, checked
// again on what the name resolves to now), then the inbox record. Failures
// are logged at debug level and end the task; nothing is retried.
boost::asio::awaitable<void> run_agent_search(AgentSearch search, std::shared_ptr<const http::Client> client,
                                              api::ApiState state,
                                              std::chrono::milliseconds timeout = kAgentSearchTimeout);

}  // namespace node
