// gossipsub_features_node: one of our gossipsub nodes with extended
// validation, direct peers and signed peer records switched on as flags ask,
// driven by JSON lines on stdin and reporting JSON lines on stdout, for the
// tests against js-libp2p in features_*.mjs.
//
//   in:  {"cmd":"dial","addr":"/ip4/127.0.0.1/tcp/4001/p2p/12D3..."}
//        {"cmd":"subscribe","topic":"t"}
//        {"cmd":"publish","topic":"t","data":"text"}  -> {"event":"published"} or {"event":"publish_error","error":...}
//        {"cmd":"mesh","topic":"t"}                   -> {"event":"mesh","topic":"t","peers":[...]}
//        {"cmd":"score","peer":"12D3..."}             -> {"event":"score","peer":"...","score":x}
//        {"cmd":"stats"}                              -> {"event":"stats","rejected":n,"ignored":n,"invalid":n}
//        {"cmd":"seal_record"}                        -> {"event":"record","hex":"..."} (our own, signed)
//        {"cmd":"open_record","hex":"..."}            -> {"event":"opened","peer":"...","seq":n,"addrs":[...]}
//                                                        or {"event":"open_error","kind":"...","error":"..."}
//   out: {"event":"listening","addr":"...","peer":"..."}
//        {"event":"message","source":"...","author":"...","topic":"t","data":"text","verdict":"accept"}
//        {"event":"connected","peer":"..."} / {"event":"disconnected","peer":"..."}
//
// Flags: --validate: every message is judged by the start of its data
// ("reject..." rejected, "ignore..." ignored, anything else accepted);
// --direct <multiaddr with /p2p/>: an explicit peer (repeatable);
// --no-flood-publish; --heartbeat-ms N (default 1000); --lifetime-s N
// (default 120): the process ends by itself after that long.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "json_node.hpp"
#include "p2p/gossipsub_handler.hpp"
#include "p2p/identify.hpp"
#include "p2p/peer_record.hpp"
#include "p2p/swarm.hpp"

namespace {

using namespace p2p;
using namespace p2p::gossipsub;
using json = nlohmann::json;
using gossip_node::out;
namespace asio = boost::asio;

// The prefix is tested on the raw bytes and is case-sensitive: "rejected by rule" gives reject,
// while "Reject", "please reject" and empty data give accept.
ValidationResult verdict_for(const base::Bytes& data) {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  if (s.starts_with("reject")) return ValidationResult::reject;
  if (s.starts_with("ignore")) return ValidationResult::ignore;
  return ValidationResult::accept;
}

const char* name_of(ValidationResult r) {
  switch (r) {
    case ValidationResult::accept: return "accept";
    case ValidationResult::reject: return "reject";
    case ValidationResult::ignore: return "ignore";
    case ValidationResult::retry: return "retry";
  }
  return "?";
}

// Later components overwrite earlier ones, so the last id that parses wins: a relayed address
// /p2p/R/p2p-circuit/p2p/T yields T, the peer at the far end. Without a usable p2p component the
// result is nullopt.
std::optional<PeerId> peer_of(const Multiaddr& addr) {
  std::optional<PeerId> id;
  for (const auto& c : addr.components()) {
    if (c.name() == "p2p") {
      if (auto p = PeerId::parse(c.value_text())) id = *p;
    }
  }
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  base::log::init_from_env();
  int heartbeat_ms = 1000;
  int lifetime_s = 120;
  bool validate = false;
  bool flood_publish = true;
  std::vector<DirectPeer> direct;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // A value flag given as the last argument fails this test, falls through to the final branch
    // and is reported as an unknown flag with exit status 2.
    bool has_value = i + 1 < argc;
    if (flag == "--validate") {
      validate = true;
    } else if (flag == "--no-flood-publish") {
      flood_publish = false;
    } else if (flag == "--heartbeat-ms" && has_value) {
      heartbeat_ms = std::stoi(argv[++i]);
    } else if (flag == "--lifetime-s" && has_value) {
      lifetime_s = std::stoi(argv[++i]);
    } else if (flag == "--direct" && has_value) {
      auto addr = Multiaddr::parse(argv[++i]);
      std::optional<PeerId> id = addr ? peer_of(*addr) : std::nullopt;
      if (!id) {
        std::fprintf(stderr, "Error: --direct needs a multiaddress ending in /p2p/<peer id>\n");
        return 2;
      }
      direct.push_back(DirectPeer{*id, {*addr}});
    } else {
      std::fprintf(stderr, "Error: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }

  asio::io_context io;
  Keypair kp = Keypair::generate();
  // Declared ahead of Swarm::create because the event handler captures this pointer by reference
  // and dereferences it. It has to hold the swarm by the time an event is delivered, so the move
  // below comes before listen_on and the run.
  std::unique_ptr<Swarm> swarm;
  auto sw = Swarm::create(io.get_executor(), kp, SwarmConfig{}, [&](SwarmEvent e) -> asio::awaitable<void> {
    gossip_node::print_connection_event(e, *swarm);
    co_return;
  });
  if (!sw) {
    std::fprintf(stderr, "Error: %s\n", sw.error().report().c_str());
    return 1;
  }
  swarm = std::move(*sw);

  GossipsubHandlerConfig cfg;
  cfg.router.heartbeat_interval = std::chrono::milliseconds(heartbeat_ms);
  // The same flag guards report_validation_result in the handler below; the router setting and the
  // reporting have to change together.
  cfg.router.validate_messages = validate;
  cfg.router.flood_publish = flood_publish;
  cfg.direct_peers = direct;
  cfg.direct_connect_initial_delay = std::chrono::milliseconds(200);
  cfg.direct_connect_interval = std::chrono::milliseconds(2000);
  // Declared empty first so that the handler, which is built before the object exists, can refer
  // to it. The handler must not be called until make_shared has returned and the pointer is
  // assigned.
  std::shared_ptr<Gossipsub> gossip;
  gossip = std::make_shared<Gossipsub>(kp, cfg, [&](GossipsubEvent e) -> asio::awaitable<void> {
    if (auto* m = std::get_if<MessageEvent>(&e)) {
      ValidationResult v = verdict_for(m->message.data);
      // Printed before the verdict is reported and whatever the verdict is, so a script sees
      // rejected and ignored messages too. Without --validate the verdict is computed but shown as
      // "none".
      out({{"event", "message"},
           {"source", m->propagation_source.to_string()},
           {"author", m->message.source.to_string()},
           {"topic", m->message.topic},
           {"data", std::string(m->message.data.begin(), m->message.data.end())},
           {"verdict", validate ? name_of(v) : "none"}});
      // Takes the peer that handed the message over, not its author; the two differ once a message
      // has been relayed.
      if (validate) gossip->report_validation_result(m->message_id, m->propagation_source, v);
    }
    co_return;
  });
  auto identify = std::make_shared<Identify>(IdentifyConfig{}, [](IdentifyEvent) -> asio::awaitable<void> { co_return; });
  swarm->add_handler(identify);
  swarm->add_handler(gossip);

  if (auto l = swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")); !l) {
    std::fprintf(stderr, "Error: %s\n", l.error().report().c_str());
    return 1;
  }

  // A missing field needs no check in the branches: operator[] on the mutable object inserts null,
  // converting that to a string throws a json::exception, and gossip_node::run answers
  // "bad_command". Returning true keeps the node reading commands.
  gossip_node::run(io, *swarm, *gossip, std::chrono::seconds(lifetime_s), [&](json& cmd, const std::string& line) {
    std::string c = cmd["cmd"];
    if (c == "quit") return false;
    if (c == "dial") {
      gossip_node::dial(*swarm, cmd);
    } else if (c == "subscribe") {
      (void)gossip->subscribe(cmd["topic"].get<std::string>());
    } else if (c == "publish") {
      std::string data = cmd["data"];
      auto r = gossip->publish(cmd["topic"].get<std::string>(), base::as_bytes(data));
      if (r) {
        out({{"event", "published"}});
      } else {
        out({{"event", "publish_error"}, {"error", r.error().message()}});
      }
    } else if (c == "mesh") {
      gossip_node::mesh(*gossip, cmd);
    } else if (c == "score") {
      auto p = PeerId::parse(cmd["peer"].get<std::string>());
      // A peer id that does not parse is answered with 0.0 and the text as it was sent, which
      // looks the same as a known peer whose score is zero.
      out({{"event", "score"}, {"peer", cmd["peer"]}, {"score", p ? gossip->router().score(*p) : 0.0}});
    } else if (c == "stats") {
      const auto& st = gossip->router().stats();
      out({{"event", "stats"},
           {"rejected", st.messages_rejected},
           {"ignored", st.messages_ignored},
           {"invalid", st.invalid_messages}});
    } else if (c == "seal_record") {
      // Wall-clock milliseconds give a record sealed later a higher number, even after a restart,
      // as long as the clock is not set back; two sealed within one millisecond share a number. A
      // steady clock would not do, since its starting point is arbitrary.
      uint64_t seq = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
      // kp is also the key the swarm was created with, so the signature and the peer id in the
      // record belong together.
      PeerRecord rec{swarm->local_peer_id(), seq, swarm->listen_addresses()};
      out({{"event", "record"}, {"hex", base::to_hex(rec.seal(kp))}});
    } else if (c == "open_record") {
      auto bytes = base::from_hex(cmd["hex"].get<std::string>());
      if (!bytes) {
        // The kind "hex" is set here to tell unreadable input from bytes that decode but do not
        // open as a record, whose kind comes from the library's error.
        out({{"event", "open_error"}, {"kind", "hex"}, {"error", "not hex"}});
        return true;
      }
      auto rec = PeerRecord::open(*bytes);
      if (!rec) {
        out({{"event", "open_error"}, {"kind", base::kind_name(rec.error().root_kind())}, {"error", rec.error().to_string()}});
        return true;
      }
      // Starts as an array so that a record without addresses prints [] and not null.
      json addrs = json::array();
      for (const auto& a : rec->addresses) addrs.push_back(a.to_string());
      out({{"event", "opened"}, {"peer", rec->peer_id.to_string()}, {"seq", rec->seq}, {"addrs", addrs}});
    } else {
      out({{"event", "bad_command"}, {"line", line}});
    }
    return true;
  });
  // Quit, end of input and an expired lifetime all end here with status 0; the last shows only by
  // "lifetime over" on standard error.
  return 0;
}
