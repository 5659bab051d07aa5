// Our swarm as a peer for the js-libp2p interop script (peers.mjs): identify,
// ping, and the bilateral protocol answering every request with "ACK".
//
// Listens on argv[1] (default "/ip4/127.0.0.1/tcp/0").
// Prints "LISTEN <addr>" once listening, then one line per thing that
// happened ("CONNECTED", "IDENTIFIED", "PINGED", "REQUEST", "RESPONSES",
// "FAILED"); reads commands from stdin:
//   dial <multiaddr>          dial an address
//   request <peer id> <n>     send n requests at once, print "RESPONSES <n>" when all are answered
//   quit
// Ends by itself after 90 s.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <set>
#include <sstream>

#include "../command_lines.hpp"
#include "base/log.hpp"
#include "p2p/identify.hpp"
#include "p2p/ping.hpp"
#include "p2p/request_response.hpp"
#include "p2p/swarm.hpp"
#include "swarm/swarm_fixture.hpp"

namespace asio = boost::asio;
using namespace p2p;

namespace {

constexpr std::string_view kBilateral = "/pellum/bilateral/1.0.0";

using interop::say;

struct Peer {
  explicit Peer(asio::io_context& io) : io(io) {}
  asio::io_context& io;
  std::unique_ptr<Swarm> swarm;
  std::shared_ptr<RequestResponse> rr;
  std::set<uint64_t> pinged;
  int batch_left = 0;
  int batch_ok = 0;
};

}  // namespace

int main(int argc, char** argv) {
  base::log::init_from_env();
  asio::io_context io;
  Peer peer(io);
  auto& p = peer;

  SwarmConfig sc;
  auto sw = Swarm::create(io.get_executor(), Keypair::generate(), sc, [](SwarmEvent ev) -> asio::awaitable<void> {
    if (auto* e = std::get_if<ConnectionEstablished>(&ev))
      say(fmt::format("CONNECTED {} {}", e->peer_id, e->endpoint.is_dialer() ? "dialer" : "listener"));
    else if (auto* e = std::get_if<OutgoingConnectionError>(&ev))
      say(fmt::format("FAILED dial: {}", e->error.message));
    co_return;
  });
  if (!sw) {
    say("FAILED " + sw.error().to_string());
    return 1;
  }
  p.swarm = std::move(*sw);

  auto identify = std::make_shared<Identify>(IdentifyConfig{}, [](IdentifyEvent ev) -> asio::awaitable<void> {
    if (auto* e = std::get_if<IdentifyReceived>(&ev)) {
      std::string protos;
      for (const auto& s : e->info.protocols) protos += (protos.empty() ? "" : ",") + s;
      say(fmt::format("IDENTIFIED {} {} {}", e->peer_id, e->info.protocol_version, protos));
    } else if (auto* e = std::get_if<IdentifyError>(&ev)) {
      say(fmt::format("IDENTIFY-ERROR {} {}", e->peer_id, e->error.to_string()));
    }
    co_return;
  });
  PingConfig pc;
  pc.interval = std::chrono::seconds(1);
  auto ping = std::make_shared<Ping>(pc, [&p](PingEvent ev) -> asio::awaitable<void> {
    if (ev.result && p.pinged.insert(ev.connection.value).second)
      say(fmt::format("PINGED {} {}us", ev.peer,
                      std::chrono::duration_cast<std::chrono::microseconds>(*ev.result).count()));
    co_return;
  });
  p.rr = std::make_shared<RequestResponse>(
      std::make_shared<p2p::testing::FramedCodec>(65536, 64), std::vector<std::string>{std::string(kBilateral)},
      RequestResponseConfig{}, [&p](RequestResponseEvent ev) -> asio::awaitable<void> {
        if (auto* m = std::get_if<RequestResponseMessage>(&ev)) {
          if (auto* req = std::get_if<InboundRequest>(&m->message)) {
            if (!p.rr->send_response(std::move(req->channel), base::Bytes{'A', 'C', 'K'}))
              say("FAILED response not sent");
          } else if (auto* resp = std::get_if<OutboundResponse>(&m->message)) {
            if (resp->response == base::Bytes{'A', 'C', 'K'}) ++p.batch_ok;
            if (--p.batch_left == 0) say(fmt::format("RESPONSES {}", p.batch_ok));
          }
        } else if (auto* f = std::get_if<RequestResponseOutboundFailure>(&ev)) {
          say("FAILED request: " + f->error.to_string());
          if (--p.batch_left == 0) say(fmt::format("RESPONSES {}", p.batch_ok));
        } else if (auto* f = std::get_if<RequestResponseInboundFailure>(&ev)) {
          say("FAILED inbound request: " + f->error.to_string());
        }
        co_return;
      });
  auto keep = std::make_shared<p2p::testing::KeepAlive>();
  p.swarm->add_handler(identify);
  p.swarm->add_handler(p.rr);
  p.swarm->add_handler(ping);
  p.swarm->add_handler(keep);

  auto where = Multiaddr::parse(argc > 1 ? argv[1] : "/ip4/127.0.0.1/tcp/0");
  if (!where) {
    say("FAILED listen address: " + where.error().to_string());
    return 1;
  }
  auto listen = p.swarm->listen_on(*where);
  if (!listen) {
    say("FAILED " + listen.error().to_string());
    return 1;
  }
  say(fmt::format("LISTEN {}/p2p/{}", p.swarm->listen_addresses().front(), p.swarm->local_peer_id()));

  bool quit = false;
  interop::read_command_lines(
      io,
      [&](const std::string& line) {
        std::istringstream words(line);
        std::string cmd;
        words >> cmd;
        if (cmd == "quit") return false;
        if (cmd == "dial") {
          std::string addr;
          words >> addr;
          auto a = Multiaddr::parse(addr);
          if (!a) {
            say("FAILED bad address " + addr);
            return true;
          }
          if (auto r = p.swarm->dial(DialOpts::address(*a)); !r) say("FAILED dial: " + r.error().message);
        } else if (cmd == "request") {
          std::string who;
          int count = 0;
          words >> who >> count;
          auto id = PeerId::parse(who);
          if (!id) {
            say("FAILED bad peer id " + who);
            return true;
          }
          p.batch_left = count;
          p.batch_ok = 0;
          for (int i = 0; i < count; ++i) {
            std::string body = fmt::format("request {} from the C++ swarm", i);
            p.rr->send_request(*id, base::Bytes(body.begin(), body.end()));
          }
        }
        return true;
      },
      quit);
  interop::run_until(io, quit, std::chrono::steady_clock::now() + std::chrono::seconds(90));
  p.swarm->shutdown();
  return quit ? 0 : 2;
}
