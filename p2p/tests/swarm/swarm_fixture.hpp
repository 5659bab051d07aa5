// Two or more of our swarms in one process, over loopback TCP, on one
// io_context: each with identify, ping and a request-response protocol whose
// codec frames bodies with a 32-bit little-endian length.
#pragma once


#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <variant>

#include "base/log.hpp"
#include "p2p/identify.hpp"
#include "p2p/ping.hpp"
#include "p2p/request_response.hpp"
#include "p2p/swarm.hpp"

namespace p2p::testing {

inline constexpr std::string_view kTestProtocol = "/test/rr/1.0.0";

// PELLUM_LOG=libp2p=debug shows what the swarms do.
inline base::Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline const bool kLogFromEnv = base::log::init_from_env();

// u32 little-endian length, then the body; bodies over the limit are refused
// before they are read.
class FramedCodec : public RequestResponseCodec {
 public:
  FramedCodec(size_t request_limit, size_t response_limit)
      : request_limit_(request_limit), response_limit_(response_limit) {}
  asio::awaitable<base::Result<base::Bytes>> read_request(std::string_view, Stream& s) override {
    return read(s, request_limit_);
  }
  asio::awaitable<base::Result<base::Bytes>> read_response(std::string_view, Stream& s) override {
    return read(s, response_limit_);
  }
  asio::awaitable<base::Status> write_request(std::string_view, Stream& s, const base::Bytes& b) override {
    return write(s, b);
  }
  asio::awaitable<base::Status> write_response(std::string_view, Stream& s, const base::Bytes& b) override {
    return write(s, b);
  }

  static asio::awaitable<base::Result<base::Bytes>> read(Stream& s, size_t limit) {
    uint8_t len[4];
    if (auto st = co_await read_exact(s, len); !st) co_return std::unexpected(st.error());
    size_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (size_t{len[3]} << 24);
    if (n > limit) co_return base::fail("frame exceeds limit");
    base::Bytes body(n);
    if (auto st = co_await read_exact(s, body); !st) co_return std::unexpected(st.error());
    co_return body;
  }
  static asio::awaitable<base::Status> write(Stream& s, const base::Bytes& b) {
    base::Bytes out{static_cast<uint8_t>(b.size()), static_cast<uint8_t>(b.size() >> 8),
                    static_cast<uint8_t>(b.size() >> 16), static_cast<uint8_t>(b.size() >> 24)};
    out.insert(out.end(), b.begin(), b.end());
    co_return co_await s.write_all(out);
  }

 private:
  size_t request_limit_;
  size_t response_limit_;
};

// Votes to keep every connection, so tests that need a connection to stay
// up without traffic can have it.
class KeepAlive : public ProtocolHandler {
 public:
  std::vector<std::string> protocols() const override { return {}; }
  void on_inbound_stream(const ConnectionPtr&, NegotiatedStream) override {}
  bool keep_alive(const ConnectionPtr&) const override { return enabled; }
  bool enabled = true;
};

template <class E, class V>
struct holds : std::false_type {};
template <class E, class... Ts>
struct holds<E, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<E, Ts> || ...)> {};

using TestEvent = std::variant<SwarmEvent, IdentifyEvent, PingEvent, RequestResponseEvent>;

// The events a test node's behaviours report, in the order they came, for a
// test to take by type (an event nested in one of the variant's own variants
// counts as that type).
template <class Variant>
class EventLog {
 public:
  // The first event of type E matching `pred` (removed from the list), if any arrived.
  template <class E>
  std::optional<E> take(const std::function<bool(const E&)>& pred = [](const E&) { return true; }) {
    for (auto it = events.begin(); it != events.end(); ++it) {
      if (auto* e = find<E>(*it); e && pred(*e)) {
        E out = std::move(*e);
        events.erase(it);
        return out;
      }
    }
    return std::nullopt;
  }
  template <class E>
  size_t count() const {
    size_t n = 0;
    for (const auto& ev : events)
      if (find<E>(const_cast<Variant&>(ev))) ++n;
    return n;
  }

  std::deque<Variant> events;

 protected:
  template <class E>
  EventSink<E> sink() {
    return [this](E e) -> asio::awaitable<void> {
      events.push_back(Variant(std::move(e)));
      co_return;
    };
  }

 private:
  template <class E>
  static E* find(Variant& ev) {
    return std::visit(
        [](auto& inner) -> E* {
          using T = std::decay_t<decltype(inner)>;
          if constexpr (std::is_same_v<T, E>) return &inner;
          else if constexpr (holds<E, T>::value) return std::get_if<E>(&inner);
          else return nullptr;
        },
        ev);
  }
};

struct NodeOptions {
  NodeOptions() {
    // No test asks a real name server: only local names resolve, unless a
    // test points this at its fake server.
    swarm.resolver.name_servers.clear();
  }
  SwarmConfig swarm;
  PingConfig ping;
  RequestResponseConfig rr;
  bool keep_alive = false;
  size_t request_limit = 1024;
  size_t response_limit = 64;
};

class TestNode : public EventLog<TestEvent> {
 public:
  TestNode(asio::io_context& io, NodeOptions opts = {}) {
    auto sw = Swarm::create(io.get_executor(), Keypair::generate(), opts.swarm, sink<SwarmEvent>());
    if (!sw) throw std::runtime_error(sw.error().report());
    swarm = std::move(*sw);
    identify = std::make_shared<Identify>(IdentifyConfig{}, sink<IdentifyEvent>());
    ping = std::make_shared<Ping>(opts.ping, sink<PingEvent>());
    rr = std::make_shared<RequestResponse>(std::make_shared<FramedCodec>(opts.request_limit, opts.response_limit),
                                           std::vector<std::string>{std::string(kTestProtocol)}, opts.rr,
                                           sink<RequestResponseEvent>());
    keep = std::make_shared<KeepAlive>();
    keep->enabled = opts.keep_alive;
    swarm->add_handler(identify);
    swarm->add_handler(rr);
    swarm->add_handler(ping);
    swarm->add_handler(keep);
  }

  const PeerId& peer() const { return swarm->local_peer_id(); }

  // Listens on 127.0.0.1 and returns the address with our /p2p.
  Multiaddr listen(asio::io_context& io, std::string_view where = "/ip4/127.0.0.1/tcp/0");

  std::unique_ptr<Swarm> swarm;
  std::shared_ptr<Identify> identify;
  std::shared_ptr<Ping> ping;
  std::shared_ptr<RequestResponse> rr;
  std::shared_ptr<KeepAlive> keep;
};

// Runs the io_context until `done()` or `timeout`; true when done.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs until `n` has an event E matching `pred` (any E when empty), and takes it.
template <class E, class Node>
std::optional<E> wait_for(asio::io_context& io, Node& n, std::function<bool(const E&)> pred = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  if (!pred) pred = [](const E&) { return true; };
  std::optional<E> got;
  run_until(io, [&] { return (got = n.template take<E>(pred)).has_value(); }, timeout);
  return got;
}

inline void run_for(asio::io_context& io, std::chrono::milliseconds d) {
  io.restart();
  io.run_for(d);
}

inline Multiaddr TestNode::listen(asio::io_context& io, std::string_view where) {
  auto id = swarm->listen_on(*Multiaddr::parse(where));
  if (!id) throw std::runtime_error(id.error().report());
  std::optional<Multiaddr> addr;
  run_until(io, [&] {
    if (auto e = take<NewListenAddr>()) addr = e->address;
    return addr.has_value();
  });
  if (!addr) throw std::runtime_error("no listen address");
  return addr->with(Component::p2p(peer()));
}

}  // namespace p2p::testing
