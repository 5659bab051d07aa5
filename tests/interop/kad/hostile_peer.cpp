// A hostile Kademlia peer, built on our own stack, for the node tests
// (hostile.mjs). Two modes:
//
//   hostile_kad_peer answer <listen multiaddr> [seconds]
//     Answers every request with 20 made-up peers, the n-th of them at
//     addresses where it counts the connections made: first the unspecified
//     address (on a port of its own, the "trap"), then, when it listens on
//     loopback, 59 loopback addresses 127.<n>.<j>; otherwise a loopback, a
//     private, a 192.168 and a mapped-loopback address, "localhost", and
//     three public ones 11.<n>.<j> (the namespace makes 10/8, 11/8 and
//     192.168/16 local). Prints "LISTEN <addr>/p2p/<id>", then
//     "HIT <address dialled>" or "TRAP <address dialled>" for each connection
//     and "ASKED <type>" for each request answered.
//
//   hostile_kad_peer flood <node multiaddr/p2p/id> <count> [seconds] [ids]
//     Puts <count> records (1 KiB each) and announces itself for <count>
//     keys at the node, under each of <ids> peer ids (1 by default; fresh
//     ones, each on a connection of its own, all from this one host), then
//     prints "FLOODED <records echoed> <announcements sent>" over them all.
//
// Ends by itself after `seconds` (120 by default), or on "quit".
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "../command_lines.hpp"
#include "../keep_alive.hpp"
#include "../test_swarm.hpp"
#include "base/log.hpp"
#include "kad/dial_counter.hpp"
#include "kad/message.hpp"
#include "p2p/address_scope.hpp"
#include "p2p/identify.hpp"
#include "p2p/kademlia.hpp"
#include "p2p/swarm.hpp"

namespace asio = boost::asio;
using namespace p2p;
using asio::ip::tcp;

namespace {

using interop::say;

Multiaddr addr_of(const std::string& s) { return *Multiaddr::parse(s); }
std::string octets(size_t n) { return std::to_string(n / 256 % 256) + "." + std::to_string(n % 256); }

class Answerer : public ProtocolHandler {
 public:
  Answerer(bool local, uint16_t counter, uint16_t trap) : local_(local), counter_(counter), trap_(trap) {}
  std::vector<std::string> protocols() const override { return {std::string(kad::kProtocol)}; }
  void on_registered(Swarm& s) override { ex_ = s.executor(); }
  void on_inbound_stream(const ConnectionPtr&, NegotiatedStream ns) override {
    asio::co_spawn(ex_, serve(std::move(ns.stream)), asio::detached);
  }

 private:
  std::vector<Multiaddr> addresses(size_t n) const {
    const auto port = "/tcp/" + std::to_string(counter_);
    std::vector<Multiaddr> out{addr_of("/ip4/0.0.0.0/tcp/" + std::to_string(trap_))};
    if (local_) {
      for (int j = 1; j < 60; ++j) out.push_back(addr_of("/ip4/127." + octets(n) + "." + std::to_string(j) + port));
      return out;
    }
    for (const auto* a : {"/ip4/127.", "/ip4/10.", "/ip6/::ffff:127."}) out.push_back(addr_of(a + octets(n) + ".1" + port));
    out.push_back(addr_of("/ip4/192.168." + std::to_string(n % 256) + ".1" + port));
    out.push_back(addr_of("/dns4/localhost" + port));
    for (int j = 1; j <= 3; ++j) out.push_back(addr_of("/ip4/11." + octets(n) + "." + std::to_string(j) + port));
    return out;
  }

  asio::awaitable<void> serve(std::unique_ptr<Stream> s) {
    while (auto body = co_await read_length_prefixed(*s, 1 << 16)) {
      auto req = kad::Message::decode(*body);
      if (!req) co_return;
      kad::Message m;
      m.type = req->type;
      m.key = req->key;
      for (int i = 0; i < 20; ++i) m.closer_peers.push_back({PeerId::random(), addresses(made_up_++), {}});
      auto wire = m.encode();
      if (!co_await write_length_prefixed(*s, wire)) co_return;
      say("ASKED " + std::string(kad::message_type_name(req->type)));
    }
  }
  bool local_;
  uint16_t counter_, trap_;
  size_t made_up_ = 0;
  asio::any_io_executor ex_;
};

// A connection to `peer` that is not closing: dials `addr` for one when
// there is none (again every half second), for up to two seconds.
asio::awaitable<ConnectionPtr> usable(Swarm& swarm, const PeerId& peer, const Multiaddr& addr) {
  for (int i = 0; i < 200; ++i) {
    for (auto& c : swarm.connections_to(peer))
      if (!c->is_closing()) co_return c;
    if (i % 50 == 0) (void)swarm.dial(DialOpts::address(addr));
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return nullptr;
}

// Sends requests to `peer` over kad streams, a new stream whenever the node
// resets one (as it does a refused PUT_VALUE). The node closes a connection
// that no protocol needs the moment it has no stream open (after a grace of
// a few seconds for a new one): when that happens between two streams, the
// flooder dials `addr` again and opens the stream there.
struct Flooded {
  size_t stored = 0, announced = 0;
};

asio::awaitable<Flooded> flood(Swarm& swarm, PeerId peer, Multiaddr addr, size_t count, std::string prefix) {
  std::unique_ptr<Stream> stream;
  auto send = [&](kad::Message m, bool answered) -> asio::awaitable<std::optional<kad::Message>> {
    if (!stream) {
      base::Result<NegotiatedStream> s = base::fail("not opened");
      // A second try on a new connection, when the one found was closed
      // while the stream opened.
      for (int attempt = 0; attempt < 2 && !s; ++attempt) {
        auto conn = co_await usable(swarm, peer, addr);
        if (!conn) {
          say("NOTCONNECTED");
          co_return std::nullopt;
        }
        std::vector<std::string> protos(1, std::string(kad::kProtocol));
        s = co_await conn->open_stream(std::move(protos));
      }
      if (!s) {
        say("STREAMFAILED " + s.error().to_string());
        co_return std::nullopt;
      }
      stream = std::move(s->stream);
    }
    auto wire = m.encode();
    if (!co_await write_length_prefixed(*stream, wire)) {
      stream.reset();
      co_return std::nullopt;
    }
    if (!answered) co_return kad::Message{};
    auto body = co_await read_length_prefixed(*stream, 1 << 20);
    if (!body) {
      stream.reset();
      co_return std::nullopt;
    }
    auto answer = kad::Message::decode(*body);
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
  };
  size_t stored = 0, announced = 0;
  for (size_t i = 0; i < count; ++i) {
    kad::Message put;
    put.type = kad::MessageType::PutValue;
    auto key = prefix + std::to_string(i);
    put.key = base::Bytes(key.begin(), key.end());
    put.record = kad::Record{put.key, base::Bytes(1024, 0x5a)};
    auto echo = co_await send(std::move(put), true);
    stored += echo && echo->record;
  }
  kad::MessagePeer me{swarm.local_peer_id(), swarm.listen_addresses(), kad::ConnectionType::Connected};
  for (size_t i = 0; i < count; ++i) {
    kad::Message add;
    add.type = kad::MessageType::AddProvider;
    auto key = prefix + std::to_string(i);
    add.key = base::Bytes(key.begin(), key.end());
    add.provider_peers.push_back(me);
    announced += (co_await send(std::move(add), false)).has_value();
  }
  // Requests on one stream are served in order: this answer comes after
  // every announcement was handled.
  kad::Message ping;
  ping.type = kad::MessageType::Ping;
  (void)co_await send(std::move(ping), true);
  co_return Flooded{stored, announced};
}

}  // namespace

int main(int argc, char** argv) {
  base::log::init_from_env();
  if (argc < 3) {
    say("FAILED usage: hostile_kad_peer answer <listen> [seconds] | flood <node> <count> [seconds]");
    return 2;
  }
  const std::string mode = argv[1];
  auto target = Multiaddr::parse(argv[2]);
  if (!target || (mode != "answer" && mode != "flood")) {
    say("FAILED bad arguments");
    return 2;
  }
  const int seconds_arg = mode == "answer" ? 3 : 4;
  const int seconds = argc > seconds_arg ? std::atoi(argv[seconds_arg]) : 120;
  asio::io_context io;
  // One swarm a peer id: the answerer's, or each flooder's.
  std::vector<std::unique_ptr<Swarm>> swarms;
  auto add_swarm = [&]() -> Swarm* {
    auto swarm = interop::make_test_swarm(io, SwarmConfig{});
    if (!swarm) return nullptr;
    auto identify =
        std::make_shared<Identify>(IdentifyConfig{}, [](IdentifyEvent) -> asio::awaitable<void> { co_return; });
    swarm->add_handler(identify);
    // The flooder never closes a connection of its own accord; the node may.
    swarm->add_handler(std::make_shared<interop::KeepAlive>());
    swarms.push_back(std::move(swarm));
    return swarms.back().get();
  };
  // Reports where each connection was made to.
  auto reporting = [](std::string tag) {
    return [tag](const asio::ip::address_v4& to) { say(tag + " " + to.to_string()); };
  };
  p2p::testing::DialCounter counter(io, reporting("HIT")), trap(io, reporting("TRAP"));
  if (mode == "answer") {
    auto* swarm = add_swarm();
    if (!swarm) return 1;
    swarm->add_handler(std::make_shared<Answerer>(!is_global(*target), counter.port(), trap.port()));
    if (auto l = swarm->listen_on(*target); !l) {
      say("FAILED " + l.error().to_string());
      return 1;
    }
    while (swarm->listen_addresses().empty()) io.run_one();
    say(fmt::format("LISTEN {}/p2p/{}", swarm->listen_addresses().front(), swarm->local_peer_id()));
  } else {
    auto peer = target->peer_id();
    const size_t count = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1100;
    const size_t ids = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 1;
    if (!peer || ids == 0 || ids > 64) {
      say("FAILED bad arguments");
      return 2;
    }
    auto total = std::make_shared<Flooded>();
    auto left = std::make_shared<size_t>(ids);
    for (size_t n = 0; n < ids; ++n) {
      auto* swarm = add_swarm();
      if (!swarm) return 1;
      if (!swarm->dial(DialOpts::address(*target))) {
        say("FAILED cannot dial " + target->to_string());
        return 1;
      }
      // Keys of their own per id: each takes slots of its own.
      auto prefix = ids == 1 ? std::string("/flood/") : fmt::format("/flood/{}/", n);
      asio::co_spawn(
          io,
          [](Swarm& swarm, PeerId peer, Multiaddr addr, size_t count, std::string prefix,
             std::shared_ptr<Flooded> total, std::shared_ptr<size_t> left) -> asio::awaitable<void> {
            for (int i = 0; i < 500 && swarm.connections_to(peer).empty(); ++i) {
              asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
              co_await t.async_wait(asio::use_awaitable);
            }
            auto done = co_await flood(swarm, peer, addr, count, std::move(prefix));
            total->stored += done.stored;
            total->announced += done.announced;
            if (--*left == 0) say(fmt::format("FLOODED {} {}", total->stored, total->announced));
          }(*swarm, *peer, *target, count, std::move(prefix), total, left),
          asio::detached);
    }
  }
  bool quit = false;
  interop::read_command_lines(io, [](const std::string& line) { return line != "quit"; }, quit);
  interop::run_until(io, quit, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  for (auto& swarm : swarms) swarm->shutdown();
  return 0;
}
