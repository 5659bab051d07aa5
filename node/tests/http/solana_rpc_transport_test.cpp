// The Solana RPC client over the node's HTTP client, against fake JSON-RPC
// endpoints on 127.0.0.1: what getSlot makes of each kind of answer, and
// that an https endpoint is still checked against the system's trusted
// roots (the TLS context is built on first use, also when the first uses
// come from several threads at once).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/solana_rpc_transport.hpp"
#include "solana/rpc_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Answers every request with one status and body; keeps the request bodies.
class FakeRpc {
 public:
  // Port 0 lets the kernel pick a free port, so tests running side by side do not collide. The
  // acceptor already listens when the constructor returns, so a client may connect before the
  // thread gets to its first accept. accept_loop is spawned before the thread starts because run()
  // returns at once on a context without work.
  FakeRpc(unsigned status, std::string body)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), status_(status), body_(std::move(body)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The pending accept would keep run() going, so the context is stopped first. The join must end
  // before the members go, since the coroutines on that thread use the acceptor, the mutex and the
  // request list.
  ~FakeRpc() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/rpc", acceptor_.local_endpoint().port()); }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    // Set once, so the 10 s cover the read and the write together. A client that connects and
    // sends nothing does not hold its coroutine longer than that.
    stream.expires_after(10s);
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
    // A connection that ends before a whole request has arrived leaves no entry in the list.
    if (ec) co_return;
    {
      // Recorded before the response is written: once a client has its answer, requests() on the
      // test's thread already includes that request.
      std::lock_guard lk(mu_);
      // A wrong path is stored as text that is no JSON, so the test's is_object check fails and
      // prints the target.
      requests_.push_back(req.target() == "/rpc" ? req.body() : "wrong target " + std::string(req.target()));
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status_), 11};
    res.set(bhttp::field::content_type, "application/json");
    res.body() = body_;
    // serve reads one request per connection, so the response tells the client not to reuse it.
    res.keep_alive(false);
    // Takes the Content-Length from the body, so it has to follow the assignment of the body.
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned status_;
  std::string body_;
  std::thread thread_;
  // Guards requests_ alone; status_ and body_ are set before the thread starts and do not change
  // afterwards.
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Runs get_slot to completion on a context of `threads` threads, `calls`
// times at once, on one client.
std::vector<base::Result<uint64_t>> get_slots(const std::string& url, int calls = 1, int threads = 1) {
  asio::io_context io;
  solana::RpcClient rpc(
      std::make_shared<http::SolanaRpcTransport>(std::make_shared<http::Client>(io.get_executor()), url));
  std::vector<std::future<base::Result<uint64_t>>> futures;
  // The calls are queued before a thread runs the context, so run() finds work and, with several
  // threads, the calls can overlap.
  for (int i = 0; i < calls; ++i) futures.push_back(asio::co_spawn(io, rpc.get_slot(), asio::use_future));
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  // run() returns when the context has no work left, so after the joins the calls have ended and
  // the get() calls below do not wait. Results keep the order in which the calls were spawned.
  for (auto& t : pool) t.join();
  std::vector<base::Result<uint64_t>> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

TEST(SolanaRpcTransport, GetSlotReadsTheAnswer) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::optional<uint64_t> slot;  // nullopt: an error containing `error`
    std::string error;
  };
  // The 503 row carries a well-formed result of 7, which shows that the HTTP status decides before
  // the body does. The "42" row shows that a number in a string is not converted.
  const Case cases[] = {
      {"slot", 200, R"({"jsonrpc":"2.0","id":1,"result":312345678})", 312345678, ""},
      {"slot zero", 200, R"({"jsonrpc":"2.0","id":1,"result":0})", 0, ""},
      {"rpc error", 200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"behind"}})", std::nullopt,
       "RPC error"},
      {"negative", 200, R"({"jsonrpc":"2.0","id":1,"result":-5})", std::nullopt, "not a slot"},
      {"text", 200, R"({"jsonrpc":"2.0","id":1,"result":"42"})", std::nullopt, "not a slot"},
      {"no result", 200, R"({"jsonrpc":"2.0","id":1})", std::nullopt, "no result"},
      {"not json", 200, "<html>", std::nullopt, "not a JSON object"},
      {"http status", 503, R"({"jsonrpc":"2.0","id":1,"result":7})", std::nullopt, "HTTP status 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, so its request list starts empty.
    FakeRpc fake(c.status, c.body);
    auto r = get_slots(fake.url()).at(0);
    // Tests whether a slot is expected, not its value: the "slot zero" row holds 0 and still takes
    // this branch.
    if (c.slot) {
      ASSERT_TRUE(r.has_value()) << r.error().report();
      EXPECT_EQ(*r, *c.slot);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().report().find(c.error), std::string::npos) << r.error().report();
    }
    auto reqs = fake.requests();
    // One call makes one request, also after an error or a 503: nothing is retried.
    ASSERT_EQ(reqs.size(), 1u);
    // With exceptions off, a body that does not parse gives a discarded value, which is no object
    // and fails the next check with the text shown.
    auto doc = nlohmann::json::parse(reqs[0], nullptr, false);
    ASSERT_TRUE(doc.is_object()) << reqs[0];
    EXPECT_EQ(doc["method"], "getSlot");
    EXPECT_EQ(doc["params"], nlohmann::json::parse(R"([{"commitment":"finalized"}])"));
  }
}

TEST(SolanaRpcTransport, UnusableEndpointsFailEachCall) {
  // Nothing listens on the port this acceptor held.
  uint16_t dead_port;
  {
    // The scope closes the acceptor again, which leaves a port number that was free a moment ago
    // and refuses connections.
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead_port = a.local_endpoint().port();
  }
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/", "unsupported RPC URL"},
      {"http://", "invalid RPC URL"},
      {fmt::format("http://127.0.0.1:{}/", dead_port), "connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Two calls on one client: a bad URL must fail the second call with the same error as the
    // first, not just the call that meets it first.
    for (const auto& r : get_slots(c.url, 2)) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().report().find(c.error), std::string::npos) << r.error().report();
    }
  }
}

// A TLS endpoint on 127.0.0.1 with a self-signed certificate for 127.0.0.1,
// which no system trust store holds.
class SelfSignedTls {
 public:
  SelfSignedTls() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, so the dates are no reason for the refusal; the
    // missing trust is.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // The issuer is the certificate's own subject, and the signature below uses its own key, which
    // makes it self-signed. Signing comes last because it covers the fields set before it.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(ctx_.native_handle(), key);
    // The context holds its own references to the certificate and the key, so these two can be
    // released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SelfSignedTls() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("https://127.0.0.1:{}/", acceptor_.local_endpoint().port()); }
  // Read on the test's thread while accept_loop counts on the server's, hence the atomic.
  int handshakes_started() const { return started_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Counts accepted connections, before the handshake has sent anything. A client that has
      // seen the certificate has therefore been counted.
      ++started_;
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket sock) {
    auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), ctx_);
    // The client refuses the certificate and closes; nothing else to do.
    co_await stream->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_;
  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> started_{0};
};

TEST(SolanaRpcTransport, HttpsRefusesAnUntrustedCertificate) {
  SelfSignedTls server;
  // Four first calls at once on four threads: the trust store is built
  // once, and every call is checked against it.
  auto results = get_slots(server.url(), 4, 4);
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().report().find("TLS handshake"), std::string::npos) << r.error().report();
  }
  // Each of the four calls reached the server over a connection of its own, and none tried again
  // after the refusal.
  EXPECT_EQ(server.handshakes_started(), 4);
}

}  // namespace
