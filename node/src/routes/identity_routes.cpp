#include "routes/identity_routes.hpp"

#include <sodium.h>

#include "api/access.hpp"
#include "api/json_record.hpp"
#include "api/json_writer.hpp"
#include "base/base58.hpp"

namespace api {

boost::asio::awaitable<Response> get_identity(ApiState state, Request) {
  JsonWriter w;
  w.begin_object();
  w.field("agent_id", base::to_hex(state->agent_id));
  w.field("name", state->config->agent_name);
  w.end_object();
  co_return json_response(200, std::move(w).take());
}

boost::asio::awaitable<Response> identity_sign(ApiState state, Request req) {
  auto body = json_value_body(req);
  if (!body) co_return std::move(body.error());
  // Counted from here on, whatever the bytes turn out to be.
  if (!state->identity_sign_window.admit(now_secs())) co_return json_error(429, "rate limit exceeded");

  const JsonValue* hex = last_member(*body, "bytes_hex");
  if (!hex || hex->kind != JsonValue::Kind::string) co_return json_error(400, "bytes_hex required");
  if (hex->text.size() > 512) co_return json_error(400, "bytes_hex too long (max 256 bytes)");
  auto bytes = base::from_hex(hex->text);
  if (!bytes) co_return json_error(400, "invalid hex");
  if (!state->signing_key) co_return json_error(500, "no signing key");

  const auto signature = state->signing_key->sign(*bytes);
  JsonWriter w;
  w.begin_object();
  w.field("agent_id", base::to_hex(state->agent_id));
  w.field("signature_hex", base::to_hex(signature));
  w.end_object();
  co_return json_response(200, std::move(w).take());
}

std::optional<Response> read_export_key(const ApiState& state, const Request&) {
  // Without a master secret the key would be open to anyone who can reach
  // the API; no credential changes that, so this comes before access.
  if (!state->config->api_secret) return json_error(401, "key export requires api_secret to be configured");
  return std::nullopt;
}

boost::asio::awaitable<Response> identity_export_key(ApiState state, Request) {
  if (!state->signing_key) co_return json_error(500, "no signing key");

  std::array<std::uint8_t, 64> keypair{};
  auto seed = state->signing_key->seed();
  std::copy(seed.begin(), seed.end(), keypair.begin());
  const auto& pub = state->signing_key->public_key();
  std::copy(pub.begin(), pub.end(), keypair.begin() + 32);
  std::string text = base::base58::encode(keypair);
  sodium_memzero(keypair.data(), keypair.size());
  sodium_memzero(seed.data(), seed.size());

  JsonWriter w;
  w.begin_object();
  w.field("secret_key_b58", text);
  w.end_object();
  sodium_memzero(text.data(), text.size());
  Response r = json_response(200, std::move(w).take());
  // The answer is the node's secret key: no cache may keep a copy.
  r.headers.push_back({"Cache-Control", "no-store"});
  co_return r;
}

}  // namespace api
