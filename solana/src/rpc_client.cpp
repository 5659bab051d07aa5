/*
 * Calls a Solana node's JSON-RPC methods over a supplied transport and turns the answers into
 * values or into errors tagged with an RpcErrorKind. Requests go out through post, which marks
 * transport failures; parse_body then reads the reply under a depth limit, and the wanted field is
 * picked out with its presence checked. get_slot goes through call, which also checks the HTTP
 * status and numbers its requests from next_id_. The other methods use post directly with a fixed
 * id and judge the body alone.
 */
#include "solana/rpc_client.hpp"

#include "solana/programs.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/base58.hpp"

namespace solana {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// name_of searches this table, so a new kind reads as "unknown" until it has a row here, and the
// array size must grow with it.
constexpr std::array<std::pair<RpcErrorKind, std::string_view>, 5> kKindNames{{
    {RpcErrorKind::transport, "solana.rpc.transport"},
    {RpcErrorKind::http_status, "solana.rpc.http_status"},
    {RpcErrorKind::not_json, "solana.rpc.not_json"},
    {RpcErrorKind::rpc_error, "solana.rpc.error"},
    {RpcErrorKind::bad_result, "solana.rpc.bad_result"},
}};

base::Error with(RpcErrorKind kind, base::Error e) { return std::move(e).with_kind(kind); }
std::unexpected<base::Error> fail(RpcErrorKind kind, std::string message) {
  return std::unexpected(with(kind, base::Error(std::move(message))));
}
std::unexpected<base::Error> fail(RpcErrorKind kind, std::string message, base::Error cause) {
  return std::unexpected(with(kind, base::Error(std::move(message), std::move(cause))));
}

// A transport error keeps its own text and gains the kind.
std::unexpected<base::Error> transport_failure(base::Error e) {
  return std::unexpected(with(RpcErrorKind::transport, std::move(e)));
}

// Far deeper than any answer of these methods. Copying a result or writing
// an "error" member out recurses once a level, so an endpoint's answer that
// nests deeper is refused while it is read, before it can exhaust the stack.
constexpr int kMaxAnswerDepth = 128;

// The reply body as JSON, or the JSON reader's message.
base::Result<json> parse_body(const std::string& body) {
  // Returning false from the callback only drops values; the parser still runs on to the end. The
  // flag is what tells a cut document from a whole one afterwards.
  bool too_deep = false;
  json::parser_callback_t depth_check = [&too_deep](int depth, json::parse_event_t, json&) {
    if (depth > kMaxAnswerDepth) too_deep = true;
    return !too_deep;
  };
  try {
    json doc = json::parse(body, depth_check);
    if (too_deep) return fail(RpcErrorKind::not_json, fmt::format("RPC answer nests deeper than {}", kMaxAnswerDepth));
    return doc;
  } catch (const json::parse_error& e) {
    return fail(RpcErrorKind::not_json, e.what());
  }
}

// Request parameters are built outside the coroutines: g++ 12 refuses
// nested braced JSON initialisers inside a coroutine body ("array used as
// initializer").
json commitment_params(std::string_view commitment) { return json::array({json{{"commitment", commitment}}}); }

// The preflight uses the commitment that get_latest_blockhash asks for, so a blockhash just
// fetched there is one the simulation can find.
json send_params(std::string transaction_b64) {
  return json::array({std::move(transaction_b64), json{{"encoding", "base64"}, {"preflightCommitment", "confirmed"}}});
}

// Naming version 0 lets the node return versioned transactions as well as legacy ones; without it
// the node answers a versioned one with an error.
json transaction_params(std::string signature) {
  return json::array({std::move(signature), json{{"commitment", "confirmed"},
                                                  {"encoding", "jsonParsed"},
                                                  {"maxSupportedTransactionVersion", 0}}});
}

json wallet_params(std::string wallet) { return json::array({json(std::move(wallet))}); }

// The filter limits the answer to accounts of kTokenProgram; those held under another token
// program are not listed.
json token_account_params(std::string wallet) {
  return json::array({std::move(wallet), json{{"programId", kTokenProgram.to_base58()}}, json{{"encoding", "jsonParsed"}}});
}

json request_body(std::string_view method, json params, uint64_t id) {
  // nlohmann::json keeps object keys sorted: "id", "jsonrpc", "method", "params".
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

// Null stands both for a missing key and for a value that is no object, so lookups can be chained
// by testing each pointer before the next step. The pointer refers into doc and must not outlive
// it.
const json* member(const json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

}  // namespace

std::string_view name_of(RpcErrorKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "unknown";
}

std::error_code make_error_code(RpcErrorKind kind) {
  static const base::KindCategory<RpcErrorKind> category("solana.rpc", name_of);
  return {static_cast<int>(kind), category};
}

std::optional<RpcErrorKind> rpc_error_kind(const base::Error& e) {
  std::error_code kind = e.root_kind();
  // The comparison works because make_error_code hands out one static category; any enumerator
  // would do here. An error without a kind, or with one from another category, gives nullopt
  // instead of a cast of a foreign number.
  if (!kind || kind.category() != make_error_code(RpcErrorKind::transport).category()) return std::nullopt;
  return static_cast<RpcErrorKind>(kind.value());
}

RpcClient::RpcClient(std::shared_ptr<const RpcTransport> transport) : transport_(std::move(transport)) {}

asio::awaitable<base::Result<RpcReply>> RpcClient::post(std::string_view method, json params, uint64_t id,
                                                        std::chrono::milliseconds limit) const {
  // Only a failed exchange becomes an error here; the HTTP status and the body are left to the
  // caller.
  auto reply = co_await transport_->post_json(request_body(method, std::move(params), id).dump(), limit);
  if (!reply) co_return transport_failure(std::move(reply.error()));
  co_return reply;
}

asio::awaitable<base::Result<json>> RpcClient::call(std::string_view method, json params,
                                                    std::chrono::milliseconds limit) {
  auto reply = co_await post(method, std::move(params), next_id_++, limit);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    co_return fail(RpcErrorKind::http_status, fmt::format("HTTP status {}", reply->status));
  }
  auto doc = parse_body(reply->body);
  // Bad syntax, excess depth and valid JSON that is no object all end in this one error.
  if (!doc || !doc->is_object()) co_return fail(RpcErrorKind::not_json, "RPC answer is not a JSON object");
  if (auto err = doc->find("error"); err != doc->end() && !err->is_null()) {
    co_return fail(RpcErrorKind::rpc_error, fmt::format("RPC error: {}", err->dump()));
  }
  auto result = doc->find("result");
  if (result == doc->end()) co_return fail(RpcErrorKind::bad_result, "RPC answer has no result");
  // Only the presence of the result is checked: a null one is handed on, and the caller has to
  // test the type.
  co_return std::move(*result);
}

asio::awaitable<base::Result<uint64_t>> RpcClient::get_slot() {
  auto result = co_await call("getSlot", commitment_params("finalized"), kGetSlotLimit);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // The parser stores non-negative integers as unsigned, so -1, 1.5 and "5" are all refused here.
  if (!result->is_number_unsigned()) {
    co_return fail(RpcErrorKind::bad_result, fmt::format("getSlot answer is not a slot: {}", result->dump()));
  }
  co_return result->get<uint64_t>();
}

asio::awaitable<base::Result<RpcClient::Hash>> RpcClient::get_latest_blockhash() const {
  auto reply = co_await post("getLatestBlockhash", commitment_params("confirmed"), 1, kBlockhashLimit);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto doc = parse_body(reply->body);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  if (const json* err = member(*doc, "error")) {
    co_return fail(RpcErrorKind::rpc_error, fmt::format("RPC getLatestBlockhash error: {}", err->dump()));
  }
  // Follows result, value, blockhash; a gap at any level leaves the last pointer null and ends in
  // the same error.
  const json* result = member(*doc, "result");
  const json* value = result ? member(*result, "value") : nullptr;
  const json* text = value ? member(*value, "blockhash") : nullptr;
  if (text == nullptr || !text->is_string()) co_return fail(RpcErrorKind::bad_result, "no blockhash in RPC response");
  const auto& s = text->get_ref<const std::string&>();
  auto bytes = base::base58::decode(s);
  if (!bytes) {
    co_return fail(RpcErrorKind::bad_result, fmt::format("invalid blockhash '{}': {}", s, bytes.error().message()));
  }
  // The copy below fills a fixed-size Hash, so the length has to be exact before it runs.
  if (bytes->size() != 32) {
    co_return fail(RpcErrorKind::bad_result,
                   fmt::format("invalid blockhash '{}': {} bytes where a hash has 32", s, bytes->size()));
  }
  Hash h{};
  std::copy(bytes->begin(), bytes->end(), h.begin());
  co_return h;
}

asio::awaitable<base::Result<std::string>> RpcClient::send_transaction(std::string transaction_b64) const {
  auto reply = co_await post("sendTransaction", send_params(std::move(transaction_b64)), 1, kSendTransactionLimit);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto doc = parse_body(reply->body);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  if (const json* err = member(*doc, "error")) {
    co_return fail(RpcErrorKind::rpc_error, fmt::format("RPC sendTransaction error: {}", err->dump()));
  }
  // The result is the transaction's signature. It means the node took the transaction in, not that
  // the cluster has confirmed it.
  const json* result = member(*doc, "result");
  if (result == nullptr || !result->is_string()) {
    co_return fail(RpcErrorKind::bad_result, "no signature in sendTransaction response");
  }
  co_return result->get<std::string>();
}

asio::awaitable<base::Result<json>> RpcClient::get_transaction(std::string signature) const {
  auto reply = co_await post("getTransaction", transaction_params(std::move(signature)), 1, kGetTransactionLimit);
  // Wrapped in an error that names the method, with the transport's own error kept as the cause.
  if (!reply) co_return fail(RpcErrorKind::transport, "getTransaction HTTP request failed", std::move(reply.error()));
  auto doc = parse_body(reply->body);
  if (!doc) co_return fail(RpcErrorKind::not_json, "getTransaction JSON parse failed", std::move(doc.error()));
  if (const json* err = member(*doc, "error")) {
    co_return fail(RpcErrorKind::rpc_error, fmt::format("RPC getTransaction error: {}", err->dump()));
  }
  const json* result = member(*doc, "result");
  // A missing result and the null a node sends for a signature it does not know both reach the
  // caller as JSON null.
  co_return result ? *result : json();
}

asio::awaitable<base::Result<std::optional<double>>> RpcClient::get_balance(std::string wallet) const {
  auto reply = co_await post("getBalance", wallet_params(std::move(wallet)), 1, kBalanceLimit);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto doc = parse_body(reply->body);
  const json* result = doc ? member(*doc, "result") : nullptr;
  const json* value = result ? member(*result, "value") : nullptr;
  // A reply without a numeric result.value gives a successful result holding an empty optional, so
  // callers have two layers to test.
  if (value == nullptr || !value->is_number()) co_return std::optional<double>();
  // The node's figure is passed on unscaled, in lamports.
  co_return value->get<double>();
}

asio::awaitable<base::Result<json>> RpcClient::get_token_accounts_by_owner(std::string wallet) const {
  auto reply = co_await post("getTokenAccountsByOwner", token_account_params(std::move(wallet)), 2, kTokenAccountsLimit);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto doc = parse_body(reply->body);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  // An endpoint that refuses the call would otherwise read as a wallet
  // without tokens.
  if (const json* err = member(*doc, "error"); err && !err->is_null())
    co_return fail(RpcErrorKind::rpc_error, fmt::format("RPC error {}", err->dump()));
  const json* result = member(*doc, "result");
  const json* value = result ? member(*result, "value") : nullptr;
  // JSON null means the answer had no result.value; a wallet without token accounts gives an empty
  // array instead.
  co_return value ? *value : json();
}

}  // namespace solana
