
// Our swarm speaking /perf/1.0.0, the C++ twin of perf.mjs with the same
// command line and the same lines in and out, so one harness drives either:
//
//   perf_peer server [tcp|quic]  listens on loopback over TCP (the default)
//                                or QUIC, prints "LISTEN <multiaddr>", serves
//                                /perf/1.0.0
//   perf_peer client <addr>      dials over the transport the address names;
//                                reads "upload <bytes>", "download <bytes>",
//                                "handshakes <n>", "quit" from stdin and
//                                answers each with "DONE <count> <nanoseconds>
//                                [sha256]" or "FAILED <why>"
//
// perf: the client sends the count it wants back (u64 big-endian), its
// upload, and closes its writing side; the server drains the upload to its
// end, then sends the count and closes. With HASH=1 both print the SHA-256
// of what they received (the server as "RECEIVED <count> <sha256>"). Ends
// when stdin closes and after TIMEOUT_S seconds (default 300) in any case.
//
// Kept out of the node: perf lets any client make the server send without
// bound, so only benchmarks and tests run it.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "p2p/swarm.hpp"

namespace asio = boost::asio;
using namespace p2p;

namespace {

constexpr std::string_view kPerf = "/perf/1.0.0";
constexpr size_t kBlock = 64 * 1024;
constexpr auto kStepTimeout = std::chrono::seconds(30);

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Byte i of every transfer; one period is 64 KiB, so each block is the same.
const std::array<uint8_t, kBlock>& pattern() {
  static const auto block = [] {
    std::array<uint8_t, kBlock> b{};
    for (size_t i = 0; i < kBlock; ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    return b;
  }();
  return block;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string hex() {
    base::Bytes d(32);
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, d.data(), &n);
    return base::to_hex(d);
  }

 private:
  EVP_MD_CTX* ctx_;
};

asio::awaitable<base::Status> send_pattern(Stream& s, uint64_t count) {
  const auto& block = pattern();
  while (count > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(count, block.size()));
    if (auto st = co_await s.write_all(std::span(block.data(), n)); !st) co_return st;
    count -= n;
  }
  co_return base::Status{};
}

// Reads to the end of the stream: the byte count, hashed when `hash` is given.
asio::awaitable<base::Result<uint64_t>> drain(Stream& s, Sha256* hash) {
  std::vector<uint8_t> buf(kBlock);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return total;
    if (hash) hash->update(std::span(buf.data(), *n));
    total += *n;
  }
}

base::Bytes perf_header(uint64_t count) {
  base::Bytes h(8);
  for (int i = 7; i >= 0; --i, count >>= 8) h[static_cast<size_t>(i)] = static_cast<uint8_t>(count);
  return h;
}

class PerfServer : public ProtocolHandler {
 public:
  PerfServer(asio::any_io_executor ex, bool hash) : ex_(std::move(ex)), hash_(hash) {}
  std::vector<std::string> protocols() const override { return {std::string(kPerf)}; }
  // The client closes the connection when it is done with it.
  bool keep_alive(const ConnectionPtr&) const override { return true; }
  void on_inbound_stream(const ConnectionPtr&, NegotiatedStream ns) override {
    asio::co_spawn(ex_, serve(std::move(ns.stream), hash_), asio::detached);
  }

 private:
  static asio::awaitable<void> serve(std::unique_ptr<Stream> s, bool hash) {
    uint8_t hdr[8];
    if (auto st = co_await read_exact(*s, hdr); !st) {
      say("FAILED server: " + st.error().to_string());
      s->reset();
      co_return;
    }
    uint64_t want = 0;
    for (uint8_t b : hdr) want = (want << 8) | b;
    std::optional<Sha256> h;
    if (hash) h.emplace();
    auto got = co_await drain(*s, h ? &*h : nullptr);
    if (!got) {
      say("FAILED server: " + got.error().to_string());
      s->reset();
      co_return;
    }
    if (h) say(fmt::format("RECEIVED {} {}", *got, h->hex()));
    if (auto st = co_await send_pattern(*s, want); !st) {
      say("FAILED server: " + st.error().to_string());
      s->reset();
      co_return;
    }
    co_await s->close_write();
  }

  asio::any_io_executor ex_;
  bool hash_;
};

// The client's view of its connections: those open by id, and a wake-up for
// whoever waits for one to open or close.
class ClientConnections : public ProtocolHandler {
 public:
  explicit ClientConnections(asio::any_io_executor ex) : wake_(ex) {}
  std::vector<std::string> protocols() const override { return {}; }
  void on_inbound_stream(const ConnectionPtr&, NegotiatedStream ns) override { ns.stream->reset(); }
  bool keep_alive(const ConnectionPtr&) const override { return true; }
  void on_connection_established(const ConnectionPtr& conn) override {
    open[conn->id().value] = conn;
    wake_.cancel();
  }
  void on_connection_closed(const ConnectionPtr& conn) override {
    open.erase(conn->id().value);
    wake_.cancel();
  }
  void on_dial_failure(const std::optional<PeerId>&, const DialError& e) override {
    dial_error = e.message;
    wake_.cancel();
  }

  // Waits until `done()` or the step's time bound; true when done.
  asio::awaitable<bool> wait(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + kStepTimeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) co_return false;
      wake_.expires_at(until);
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
  }

  std::map<uint64_t, ConnectionPtr> open;
  std::optional<std::string> dial_error;

 private:
  asio::steady_timer wake_;
};

struct Client {
  Swarm& swarm;
  ClientConnections& conns;
  Multiaddr target;
  bool hash;
  ConnectionPtr transfers;  // the connection the transfers share

  // The connection a dial of `addr` yields: the one open to that peer when
  // the address names it, else a fresh one.
  asio::awaitable<base::Result<ConnectionPtr>> connect(const Multiaddr& addr) {
    conns.dial_error.reset();
    auto id = swarm.dial(DialOpts::address(addr));
    if (!id) co_return base::fail("dial: " + id.error().message);
    if (!co_await conns.wait([&] { return conns.open.contains(id->value) || conns.dial_error; }) ||
        !conns.open.contains(id->value))
      co_return base::fail("dial: " + conns.dial_error.value_or("no connection in time"));
    co_return conns.open[id->value];
  }

  // One perf stream: send `upload`, want `download` back; the hash of what came back.
  asio::awaitable<base::Result<std::string>> transfer(const ConnectionPtr& conn, uint64_t upload, uint64_t download) {
    // (A braced list straight in the call trips g++ 12's coroutine lowering.)
    std::vector<std::string> protos(1, std::string(kPerf));
    auto ns = co_await conn->open_stream(std::move(protos));
    if (!ns) co_return std::unexpected(std::move(ns.error()));
    auto& s = *ns->stream;
    auto hdr = perf_header(download);
    if (auto st = co_await s.write_all(hdr); !st) co_return std::unexpected(std::move(st.error()));
    if (auto st = co_await send_pattern(s, upload); !st) co_return std::unexpected(std::move(st.error()));
    if (auto st = co_await s.close_write(); !st) co_return std::unexpected(std::move(st.error()));
    std::optional<Sha256> h;
    if (hash) h.emplace();
    auto got = co_await drain(s, h ? &*h : nullptr);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got != download) co_return base::fail(fmt::format("received {} of {} bytes", *got, download));
    co_return h ? h->hex() : std::string();
  }

  asio::awaitable<base::Result<std::string>> run(const std::string& cmd, uint64_t count) {
    if (cmd == "upload" || cmd == "download") {
      if (!transfers || transfers->is_closed()) {
        auto c = co_await connect(target);
        if (!c) co_return std::unexpected(std::move(c.error()));
        transfers = *c;
      }
      co_return co_await transfer(transfers, cmd == "upload" ? count : 0, cmd == "download" ? count : 0);
    }
    if (cmd == "handshakes") {
      // Without the peer id the address dials afresh rather than reusing the
      // connection the transfers keep open.
      auto fresh = target.without_peer_id();
      for (uint64_t i = 0; i < count; ++i) {
        auto c = co_await connect(fresh);
        if (!c) co_return std::unexpected(std::move(c.error()));
        if (auto t = co_await transfer(*c, 0, 0); !t) co_return std::unexpected(std::move(t.error()));
        auto id = (*c)->id().value;
        (*c)->close();
        if (!co_await conns.wait([&] { return !conns.open.contains(id); })) co_return base::fail("close: not in time");
      }
      co_return std::string();
    }
    co_return base::fail("unknown command " + cmd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  base::log::init_from_env();
  std::string mode = argc > 1 ? argv[1] : "";
  const std::string transport = mode == "server" && argc > 2 ? argv[2] : "tcp";
  if ((mode != "server" && !(mode == "client" && argc > 2)) || (transport != "tcp" && transport != "quic")) {
    say("usage: perf_peer server [tcp|quic] | client <multiaddr>");
    return 64;
  }
  const bool hash = std::getenv("HASH") && std::string(std::getenv("HASH")) == "1";
  const char* limit = std::getenv("TIMEOUT_S");
  asio::io_context io;
  asio::steady_timer deadline(io, std::chrono::seconds(limit ? std::atoi(limit) : 300));
  deadline.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    say("TIMEOUT");
    std::_Exit(2);
  });

  // Generous bounds, as perf.mjs has: the machine running a benchmark may be busy.
  SwarmConfig config;
  config.upgrade_timeout = std::chrono::seconds(30);
  auto sw = Swarm::create(io.get_executor(), Keypair::generate(), config, [](SwarmEvent ev) -> asio::awaitable<void> {
    if (auto* e = std::get_if<IncomingConnectionError>(&ev)) say("FAILED inbound connection: " + e->error.to_string());
    co_return;
  });
  if (!sw) {
    say("FAILED " + sw.error().to_string());
    return 1;
  }
  auto& swarm = **sw;
  auto conns = std::make_shared<ClientConnections>(io.get_executor());
  std::optional<Client> client;
  if (mode == "server") {
    swarm.add_handler(std::make_shared<PerfServer>(io.get_executor(), hash));
    auto l = swarm.listen_on(
        *Multiaddr::parse(transport == "quic" ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip4/127.0.0.1/tcp/0"));
    if (!l) {
      say("FAILED " + l.error().to_string());
      return 1;
    }
  } else {
    auto target = Multiaddr::parse(argv[2]);
    if (!target) {
      say("FAILED bad address " + std::string(argv[2]));
      return 64;
    }
    swarm.add_handler(conns);
    client.emplace(Client{swarm, *conns, *target, hash, nullptr});
  }

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (mode == "server") {
          // Listen addresses arrive as events; they are known once the loop runs.
          asio::steady_timer t(io);
          while (swarm.listen_addresses().empty()) {
            t.expires_after(std::chrono::milliseconds(1));
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          say(fmt::format("LISTEN {}/p2p/{}", swarm.listen_addresses().front(), swarm.local_peer_id()));
        }
        asio::posix::stream_descriptor in(io, ::dup(0));
        std::string buf;
        for (;;) {
          auto [ec, n] = co_await asio::async_read_until(in, asio::dynamic_buffer(buf), '\n',
                                                         asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          std::istringstream words(buf.substr(0, n - 1));
          buf.erase(0, n);
          std::string cmd;
          uint64_t count = 0;
          words >> cmd >> count;
          if (cmd == "quit") break;
          if (!client) continue;
          auto start = std::chrono::steady_clock::now();
          auto r = co_await client->run(cmd, count);
          auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
          if (!r) say("FAILED " + r.error().to_string());
          else say(fmt::format("DONE {} {}{}{}", count, ns.count(), r->empty() ? "" : " ", *r));
        }
        swarm.shutdown();
        io.stop();
      },
      asio::detached);
  io.run();
  return 0;
}
