// AggregatorLink: everything the node asks of the reputation aggregator.
//
// The configured URL is checked once, when the node starts (a lookup of its
// name): until it has passed, the link has no URL and does nothing, and the
// node has no blob store. With one, it carries the node's records (one
// bounded, detached POST each), the hosting heartbeat, the start-up exchange
// (push token, wake notice, held messages) and the agent searches that
// answer a DISCOVER. Every request runs as its own task: a slow aggregator
// never holds up the loop that calls in here.
//
//   AggregatorLink link(ex, config, agent_id, signing_key, client, api);
//   co_await link.check_url();
//   link.push(aggregator_record::beacon(name, agent_id, slot));   // nothing without a URL
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/state.hpp"
#include "config/config.hpp"
#include "core/push_notary.hpp"
#include "http/client.hpp"
#include "http/detached_sender.hpp"
#include "http/resolver.hpp"
#include "protocol/ed25519.hpp"
#include "protocol/envelope.hpp"

namespace node {

class AggregatorLink {
 public:
  // Sends nothing; `config`, `agent_id` and `key` must outlive the link.
  AggregatorLink(boost::asio::any_io_executor ex, const config::Config& config, const protocol::AgentId& agent_id,
                 const protocol::ed25519::SigningKey& key, std::shared_ptr<const http::Client> client,
                 api::ApiState api);

  // The check of the configured URL; a URL that passes also gives the API
  // its blob store for large DELIVER contents.
  boost::asio::awaitable<void> check_url(std::shared_ptr<http::Resolver> resolver = http::system_resolver());
  // The URL that passed the check.
  const std::optional<std::string>& url() const { return url_; }

  // One record (JSON text) to the aggregator; a failed exchange is logged.
  void push(std::string record_json);
  // The hosting heartbeat's task, or the warning that there is no URL.
  void start_hosting_heartbeat();
  // Push token, wake notice and held messages, once before the loop starts;
  // held envelopes reach the inbox at `slot`. Failures are logged.
  boost::asio::awaitable<void> exchange_at_start(uint64_t slot);
  // What the start-up exchange is checked by (tests point it at a fake on
  // 127.0.0.1; the program keeps the strict default).
  void set_start_up_access(push_notary::Access access) { start_up_access_ = std::move(access); }
  // The search a DISCOVER with a query asks for, while fewer than
  // kMaxAgentSearches run; its answer goes to the inbox.
  void start_agent_search(const protocol::Envelope& discover);

 private:
  boost::asio::any_io_executor ex_;
  const config::Config& config_;
  const protocol::AgentId& agent_id_;
  const protocol::ed25519::SigningKey& key_;
  std::shared_ptr<const http::Client> client_;
  api::ApiState api_;
  std::optional<std::string> url_;
  // Records go out through this, bounded in what it holds in flight and waiting.
  std::shared_ptr<http::DetachedSender> pushes_;
  // Agent searches running now, each ending on a thread of the executor.
  std::shared_ptr<std::atomic<size_t>> agent_searches_ = std::make_shared<std::atomic<size_t>>(0);
  push_notary::Access start_up_access_ = push_notary::Access::strict();
};

}  // namespace node
