// The start-up exchange with the aggregator, for a node that sleeps between
// uses (a phone): register the push-notification token, tell the aggregator
// the node is awake, and take the messages it held meanwhile.
//
// These three requests are signed with the agent key ("X-Signature": the
// Ed25519 signature, in hex, of the body, or for the pull of the path text
// "agents/{id}/pending") and, unlike records, go only to an https URL whose
// host neither is nor resolves to a local or private address: the URL is
// checked again before each request, and the request connects only to the
// addresses that check saw as public. Each request has a time limit, so a
// silent aggregator cannot keep the node from starting.
//
//   auto base = co_await push_notary::validated_aggregator_url(kept_url, access);
//   auto held = co_await push_notary::pull_pending_messages(kept_url, id_hex, key, client, access);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/address_policy.hpp"
#include "http/client.hpp"
#include "http/resolver.hpp"
#include "protocol/ed25519.hpp"
#include "protocol/envelope.hpp"

namespace node::push_notary {

inline constexpr std::chrono::milliseconds kStartupRequestTimeout{10000};
// Enough for a few hundred held envelopes of the largest size.
inline constexpr size_t kMaxPendingBody = 32 * 1024 * 1024;

// Error kinds of this module's errors (`base::Error::kind`). A request that
// gets no answer (transport, time limit) fails with the HTTP client's own
// error, whose kind is an `http::ErrorKind`.
enum class Errc {
  refused_url = 1,  // an aggregator URL the exchange will not use
  status,           // an answer outside 2xx
  body,             // an answer that does not read
  held_base64,      // a held message that is not base64
  held_cbor,        // a held message that is not an envelope
  held_invalid,     // a held envelope that fails a check
};
std::string_view name_of(Errc kind);
std::error_code make_error_code(Errc kind);

// What the exchange is checked by. `strict()` is the only one the program
// uses; a test points the exchange at a fake on 127.0.0.1 with its own.
struct Access {
  // The base URL for the requests, with its trailing "/" removed, or the
  // refusal (kind `Errc::refused_url`).
  std::function<boost::asio::awaitable<base::Result<std::string>>(std::string url)> check;
  http::AddressPolicy policy;
  std::chrono::milliseconds timeout = kStartupRequestTimeout;  // of each request

  static Access strict(std::shared_ptr<http::Resolver> resolver = http::system_resolver());
};

// The strict check, `http::check_url` under the start-up exchange's rules:
// https only; no local host ("localhost", "*.localhost", "*.local", a local
// address literal); a host name is resolved and refused when any address is
// local or private. The policy of these requests' connections
// (`http::AddressRules::aggregator_start_up`) checks the same again on the
// addresses connected to.
boost::asio::awaitable<base::Result<std::string>> validated_aggregator_url(std::string url,
                                                                           std::shared_ptr<http::Resolver> resolver);

struct PendingMessage {
  std::string id;
  std::string from;
  std::string msg_type;
  std::string payload;  // base64 of the envelope's CBOR
  uint64_t ts = 0;
};

// A JSON array of objects with all five keys (others ignored, one of the
// five twice an error); a single bad element fails the whole list.
base::Result<std::vector<PendingMessage>> parse_pending(std::string_view body);

boost::asio::awaitable<base::Status> register_fcm_token(std::string url, std::string agent_id_hex, std::string token,
                                                        const protocol::ed25519::SigningKey& key,
                                                        std::shared_ptr<const http::Client> client,
                                                        const Access& access);

boost::asio::awaitable<base::Status> set_sleep_mode(std::string url, std::string agent_id_hex, bool sleeping,
                                                    const protocol::ed25519::SigningKey& key,
                                                    std::shared_ptr<const http::Client> client, const Access& access);

// 404 is an empty list.
boost::asio::awaitable<base::Result<std::vector<PendingMessage>>> pull_pending_messages(
    std::string url, std::string agent_id_hex, const protocol::ed25519::SigningKey& key,
    std::shared_ptr<const http::Client> client, const Access& access);

// A held message as an envelope for this node's inbox: decoded, within the
// envelope size limit, signed by its sender, its payload matching its hash,
// and addressed to `self` (or, for a gossip type, to no one). The error says
// which of these failed; its kind is one of the `Errc::held_*` kinds.
base::Result<protocol::Envelope> open_held_message(const PendingMessage& message, const protocol::AgentId& self);

}  // namespace node::push_notary

template <>
struct std::is_error_code_enum<node::push_notary::Errc> : std::true_type {};
