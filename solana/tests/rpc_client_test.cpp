// RpcClient over a scripted transport: the request body and time limit of
// each call, and what each call makes of each kind of reply (statuses,
// "error" members, results of the wrong form, bodies that are not JSON,
// transport failures).
#include "solana/rpc_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>

#include "base/base58.hpp"

namespace solana {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// Answers every POST with one reply (or one failure) and keeps what it was sent.
class ScriptedTransport final : public RpcTransport {
 public:
  explicit ScriptedTransport(base::Result<RpcReply> reply) : reply_(std::move(reply)) {}
  // Const in the interface, hence the mutable records below. reply_ is copied out, not moved, so
  // one transport can answer several calls with the same reply; GetSlotIdsCountUp and the nesting
  // test depend on that.
  asio::awaitable<base::Result<RpcReply>> post_json(std::string body, std::chrono::milliseconds limit) const override {
    bodies.push_back(std::move(body));
    limits.push_back(limit);
    co_return reply_;
  }
  mutable std::vector<std::string> bodies;
  mutable std::vector<std::chrono::milliseconds> limits;

 private:
  base::Result<RpcReply> reply_;
};

// Runs a coroutine to its end on a private io_context and hands back its result. io.run() has to
// come before f.get(): nothing else drives the context, so get() would wait forever. An exception
// thrown inside the coroutine is rethrown by get().
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

const base::Result<RpcReply> kTransportDown = base::fail("connect to rpc.test: Connection refused");

// Bodies are compared as text, so the order of members counts: nlohmann::json sorts object keys by
// default, which gives id, jsonrpc, method, params. A change in serialization breaks the
// expectations even if the JSON means the same.
TEST(RpcClient, RequestsCarryTheirMethodParamsIdAndLimit) {
  struct Case {
    const char* name;
    std::function<void(RpcClient&)> call;
    std::string body;
    std::chrono::milliseconds limit;
  };
  const std::string wallet = "4Nd1mYw3ZTVYJvaDwUWpz8M5Qm1HzwNqfMpi6dJ9wJ3b";
  const Case cases[] = {
      {"getSlot", [](RpcClient& c) { run(c.get_slot()); },
       R"({"id":1,"jsonrpc":"2.0","method":"getSlot","params":[{"commitment":"finalized"}]})", 30s},
      {"getLatestBlockhash", [](RpcClient& c) { run(c.get_latest_blockhash()); },
       R"({"id":1,"jsonrpc":"2.0","method":"getLatestBlockhash","params":[{"commitment":"confirmed"}]})", 10s},
      {"sendTransaction", [](RpcClient& c) { run(c.send_transaction("AQID")); },
       R"({"id":1,"jsonrpc":"2.0","method":"sendTransaction","params":["AQID",{"encoding":"base64","preflightCommitment":"confirmed"}]})",
       30s},
      {"getTransaction", [](RpcClient& c) { run(c.get_transaction("5sig")); },
       R"({"id":1,"jsonrpc":"2.0","method":"getTransaction","params":["5sig",{"commitment":"confirmed","encoding":"jsonParsed","maxSupportedTransactionVersion":0}]})",
       15s},
      {"getBalance", [&](RpcClient& c) { run(c.get_balance(wallet)); },
       R"({"id":1,"jsonrpc":"2.0","method":"getBalance","params":[")" + wallet + R"("]})", 10s},
      {"getTokenAccountsByOwner", [&](RpcClient& c) { run(c.get_token_accounts_by_owner(wallet)); },
       R"({"id":2,"jsonrpc":"2.0","method":"getTokenAccountsByOwner","params":[")" + wallet +
           R"(",{"programId":"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"},{"encoding":"jsonParsed"}]})",
       15s},
  };
  // A new client for each case restarts its ids: getSlot therefore sends id 1 here however many
  // cases ran before. getTokenAccountsByOwner is expected to send 2 even as the first call of its
  // client.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<ScriptedTransport>(RpcReply{200, R"({"result":null})"});
    RpcClient client(transport);
    c.call(client);
    // Asserted, not expected, because the lines below index element 0. Exactly one entry also
    // shows that the client sent the request once and did not retry.
    ASSERT_EQ(transport->bodies.size(), 1u);
    EXPECT_EQ(transport->bodies[0], c.body);
    EXPECT_EQ(transport->limits[0], c.limit);
  }
}

TEST(RpcClient, GetSlotIdsCountUp) {
  auto transport = std::make_shared<ScriptedTransport>(RpcReply{200, R"({"result":5})"});
  RpcClient client(transport);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(client.get_slot()));
  // The ids start at 1, so the bodies at index 0, 1 and 2 carry 1, 2 and 3.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(json::parse(transport->bodies[i])["id"], i + 1);
}

struct ReplyCase {
  const char* name;
  base::Result<RpcReply> reply;
  std::optional<RpcErrorKind> kind;  // nullopt: success
  std::string text;                  // the value on success, else part of the error
};

// show turns a value into the text that the case expects, so one helper serves calls with
// different result types. An expected error needs the right kind and the text somewhere in its
// full report, causes included. A failed ASSERT leaves only this function, so the caller's loop
// goes on to the next case.
void check(const ReplyCase& c, const auto& got, auto show) {
  if (!c.kind) {
    ASSERT_TRUE(got.has_value()) << got.error().report();
    EXPECT_EQ(show(*got), c.text);
  } else {
    ASSERT_FALSE(got.has_value()) << show(*got);
    EXPECT_EQ(rpc_error_kind(got.error()), c.kind) << got.error().report();
    EXPECT_NE(got.error().report().find(c.text), std::string::npos) << got.error().report();
  }
}

// getSlot looks at the HTTP status, so a 503 fails even with a usable result of 7, and it treats a
// null "error" as no error. The blockhash test below expects the opposite on both points. A result
// has to be a non-negative number: -5 and the text "42" are both bad_result.
TEST(RpcClient, GetSlotIsStrict) {
  const ReplyCase cases[] = {
      {"slot", RpcReply{200, R"({"jsonrpc":"2.0","id":1,"result":312345678})"}, std::nullopt, "312345678"},
      {"rpc error", RpcReply{200, R"({"error":{"code":-32005,"message":"behind"}})"}, RpcErrorKind::rpc_error,
       R"(RPC error: {"code":-32005,"message":"behind"})"},
      {"null error", RpcReply{200, R"({"error":null,"result":3})"}, std::nullopt, "3"},
      {"negative", RpcReply{200, R"({"result":-5})"}, RpcErrorKind::bad_result, "not a slot"},
      {"text", RpcReply{200, R"({"result":"42"})"}, RpcErrorKind::bad_result, "not a slot"},
      {"no result", RpcReply{200, R"({"jsonrpc":"2.0","id":1})"}, RpcErrorKind::bad_result, "no result"},
      {"not json", RpcReply{200, "<html>"}, RpcErrorKind::not_json, "not a JSON object"},
      {"array", RpcReply{200, "[1]"}, RpcErrorKind::not_json, "not a JSON object"},
      {"http status", RpcReply{503, R"({"result":7})"}, RpcErrorKind::http_status, "HTTP status 503"},
      {"transport", kTransportDown, RpcErrorKind::transport, "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcClient client(std::make_shared<ScriptedTransport>(c.reply));
    check(c, run(client.get_slot()), [](uint64_t v) { return std::to_string(v); });
  }
}

TEST(RpcClient, LatestBlockhash) {
  // 32 bytes of 0x01 .. 0x20 in base58.
  RpcClient::Hash expected{};
  for (size_t i = 0; i < 32; ++i) expected[i] = static_cast<uint8_t>(i + 1);
  const std::string b58 = "4wBqpZM9xaSheZzJSMawUKKwhdpChKbZ5eu5ky4Vigw";
  // A null "error" counts as an error here, and an error wins over a usable result next to it.
  // "0OIl" fails as base58, since none of its characters are in that alphabet. "2g" does decode,
  // but 1 * 58 + 39 = 97 is a single byte where 32 are needed.
  const ReplyCase cases[] = {
      {"hash", RpcReply{200, R"({"result":{"context":{"slot":1},"value":{"blockhash":")" + b58 +
                                 R"(","lastValidBlockHeight":9}}})"},
       std::nullopt, b58},
      // The status is not looked at: a JSON body is read whatever it is.
      {"status 500", RpcReply{500, R"({"result":{"value":{"blockhash":")" + b58 + R"("}}})"}, std::nullopt, b58},
      {"error before result", RpcReply{200, R"({"error":{"code":1},"result":{"value":{"blockhash":")" + b58 + R"("}}})"},
       RpcErrorKind::rpc_error, R"(RPC getLatestBlockhash error: {"code":1})"},
      {"null error", RpcReply{200, R"({"error":null})"}, RpcErrorKind::rpc_error, "RPC getLatestBlockhash error: null"},
      {"not base58", RpcReply{200, R"({"result":{"value":{"blockhash":"0OIl"}}})"}, RpcErrorKind::bad_result,
       "invalid blockhash '0OIl': "},
      {"short", RpcReply{200, R"({"result":{"value":{"blockhash":"2g"}}})"}, RpcErrorKind::bad_result,
       "invalid blockhash '2g': "},
      {"missing", RpcReply{200, R"({"result":{"value":{}}})"}, RpcErrorKind::bad_result, "no blockhash in RPC response"},
      {"not text", RpcReply{200, R"({"result":{"value":{"blockhash":7}}})"}, RpcErrorKind::bad_result,
       "no blockhash in RPC response"},
      {"not json", RpcReply{502, "Bad Gateway"}, RpcErrorKind::not_json, "parse error"},
      {"transport", kTransportDown, RpcErrorKind::transport, "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcClient client(std::make_shared<ScriptedTransport>(c.reply));
    auto got = run(client.get_latest_blockhash());
    // check compares only base58 text made by the encoder; this compares the bytes themselves as
    // well.
    if (got) {
      EXPECT_EQ(*got, expected);
    }
    check(c, got, [](const RpcClient::Hash& h) { return base::base58::encode(base::ByteView(h.data(), h.size())); });
  }
}

// Only the JSON type of the result is tested: the string "sig" passes though it is no real
// signature, the number 5 does not. The status is not consulted, so a 429 with a result is a
// success.
TEST(RpcClient, SendTransaction) {
  const ReplyCase cases[] = {
      {"signature", RpcReply{200, R"({"result":"5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW"})"},
       std::nullopt, "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW"},
      {"status ignored", RpcReply{429, R"({"result":"sig"})"}, std::nullopt, "sig"},
      {"rpc error", RpcReply{200, R"({"error":{"code":-32002,"message":"Blockhash not found"}})"},
       RpcErrorKind::rpc_error, R"(RPC sendTransaction error: {"code":-32002,"message":"Blockhash not found"})"},
      {"no signature", RpcReply{200, R"({"result":5})"}, RpcErrorKind::bad_result,
       "no signature in sendTransaction response"},
      {"not json", RpcReply{200, ""}, RpcErrorKind::not_json, ""},
      {"transport", kTransportDown, RpcErrorKind::transport, "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcClient client(std::make_shared<ScriptedTransport>(c.reply));
    check(c, run(client.send_transaction("AQID")), [](const std::string& s) { return s; });
  }
}

// A missing result and a null result both succeed with JSON null, so the caller sees no difference
// between them, and the 404 sent with the missing one goes unnoticed. A null "error" is still an
// error, even beside a result. The transport case pins the layout of the report: the call's own
// message first, then the cause under it.
TEST(RpcClient, GetTransaction) {
  const ReplyCase cases[] = {
      {"found", RpcReply{200, R"({"result":{"meta":{"err":null}}})"}, std::nullopt, R"({"meta":{"err":null}})"},
      {"null result", RpcReply{200, R"({"result":null})"}, std::nullopt, "null"},
      {"no result", RpcReply{404, R"({"jsonrpc":"2.0"})"}, std::nullopt, "null"},
      {"null error", RpcReply{200, R"({"error":null,"result":{}})"}, RpcErrorKind::rpc_error,
       "RPC getTransaction error: null"},
      {"not json", RpcReply{200, "{"}, RpcErrorKind::not_json, "getTransaction JSON parse failed"},
      {"transport", kTransportDown, RpcErrorKind::transport,
       "getTransaction HTTP request failed\n\nCaused by:\n    connect to rpc.test: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcClient client(std::make_shared<ScriptedTransport>(c.reply));
    check(c, run(client.get_transaction("5sig")), [](const json& j) { return j.dump(); });
  }
}

TEST(RpcClient, BalancesReadOnlyWhatIsThere) {
  // For a balance only a transport failure is an error. An RPC error or a body that is not JSON
  // gives an empty optional, which callers must tell apart from a balance of 0.
  const ReplyCase balance[] = {
      {"lamports", RpcReply{200, R"({"result":{"context":{"slot":1},"value":1500000000}})"}, std::nullopt, "1500000000"},
      {"zero", RpcReply{200, R"({"result":{"value":0}})"}, std::nullopt, "0"},
      {"rpc error", RpcReply{200, R"({"error":{"code":1}})"}, std::nullopt, "none"},
      {"status and garbage", RpcReply{500, "oops"}, std::nullopt, "none"},
      {"transport", kTransportDown, RpcErrorKind::transport, "Connection refused"},
  };
  for (const auto& c : balance) {
    SCOPED_TRACE(c.name);
    RpcClient client(std::make_shared<ScriptedTransport>(c.reply));
    // The value is a double, and std::to_string on it would print 1500000000.000000; the cast
    // gives the digits alone. It is exact here, as doubles hold whole numbers up to 2^53.
    check(c, run(client.get_balance("w")),
          [](const std::optional<double>& v) { return v ? std::to_string(static_cast<uint64_t>(*v)) : "none"; });
  }
  // Token accounts differ from balances: an RPC error and a body that is not JSON are reported. A
  // null "error" is passed over, a reply without a result gives JSON null, and a 503 does not stop
  // a good body from being read.
  const ReplyCase tokens[] = {
      {"list", RpcReply{200, R"({"result":{"value":[{"pubkey":"a"}]}})"}, std::nullopt, R"([{"pubkey":"a"}])"},
      {"rpc error", RpcReply{200, R"({"error":{"code":-32602,"message":"Invalid param"}})"}, RpcErrorKind::rpc_error,
       R"(RPC error {"code":-32602,"message":"Invalid param"})"},
      {"null error", RpcReply{200, R"({"error":null,"result":{"value":[]}})"}, std::nullopt, "[]"},
      {"no result", RpcReply{200, R"({"jsonrpc":"2.0"})"}, std::nullopt, "null"},
      {"status", RpcReply{503, R"({"result":{"value":[]}})"}, std::nullopt, "[]"},
      {"not json", RpcReply{200, "<html>"}, RpcErrorKind::not_json, "parse error"},
      {"transport", kTransportDown, RpcErrorKind::transport, "Connection refused"},
  };
  for (const auto& c : tokens) {
    SCOPED_TRACE(c.name);
    RpcClient client(std::make_shared<ScriptedTransport>(c.reply));
    check(c, run(client.get_token_accounts_by_owner("w")), [](const json& j) { return j.dump(); });
  }
}

// An endpoint's answer nested beyond any real one is refused as it is read:
// copied out as a result or written into an error text, it would recurse
// until the stack ran out.
TEST(RpcClient, AnswersNestedBeyondAnyRealOneAreRefused) {
  // A thousand opening and a thousand closing brackets are well-formed JSON, so a refusal as
  // not_json can come only from the depth.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  for (const std::string& member : {std::string("error"), std::string("result")}) {
    SCOPED_TRACE(member);
    const RpcReply reply{200, R"({")" + member + R"(":)" + deep + "}"};
    RpcClient client(std::make_shared<ScriptedTransport>(reply));
    const auto slot = run(client.get_slot());
    ASSERT_FALSE(slot);
    // The kind not_json, rather than rpc_error or bad_result, shows that the body was refused in
    // parsing, before either member was judged.
    EXPECT_EQ(rpc_error_kind(slot.error()), RpcErrorKind::not_json) << slot.error().report();
    const auto tx = run(client.get_transaction("5sig"));
    ASSERT_FALSE(tx);
    EXPECT_EQ(rpc_error_kind(tx.error()), RpcErrorKind::not_json) << tx.error().report();
    const auto blockhash = run(client.get_latest_blockhash());
    ASSERT_FALSE(blockhash);
    EXPECT_EQ(rpc_error_kind(blockhash.error()), RpcErrorKind::not_json) << blockhash.error().report();
  }
  // Here the nesting sits in result.value, the place this call reads its list from, two objects
  // down: 1002 levels in all.
  const RpcReply tokens{200, R"({"result":{"value":)" + deep + "}}"};
  RpcClient client(std::make_shared<ScriptedTransport>(tokens));
  const auto accounts = run(client.get_token_accounts_by_owner("w"));
  ASSERT_FALSE(accounts);
  EXPECT_EQ(rpc_error_kind(accounts.error()), RpcErrorKind::not_json) << accounts.error().report();
}

}  // namespace
}  // namespace solana
