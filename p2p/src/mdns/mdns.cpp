/*
 * Finds peers on the local network by multicast DNS over IPv4: it asks for kServiceName, answers
 * that question with the node's listen addresses, and reports peer addresses as they appear and
 * lapse. create opens the socket, on_registered sets the swarm and starts the receive, query and
 * expiry loops, and on_listen_addrs_changed joins the group on interfaces, before which nothing is
 * sent. Loops and methods share one State without a lock, so they have to run on one thread.
 * shutdown sets `stopped`, which the loops check after each wait.
 */
#include "p2p/mdns.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "base/log.hpp"
#include "core/event_outbox.hpp"
#include "dns/message.hpp"
#include "core/libp2p_log.hpp"

namespace p2p::mdns {

namespace {

using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;

// The largest mDNS message (RFC 6762 section 17: 9000 bytes with headers).
constexpr size_t kMaxPacket = 9000;
// A record may not keep a peer longer than this, whatever TTL it claims.
constexpr std::chrono::seconds kMaxTtl{3600};
constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";

// RFC 6762 peer names: random, lower-case alphanumeric, within one DNS label.
std::string random_peer_name() {
  // The distribution includes both ends, hence size() - 1: it picks 0 to 35 for the 36 characters.
  // A DNS label holds at most 63 bytes, so 32 fit.
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out(32, 'a');
  for (auto& c : out) c = kAlphabet[pick(rd)];
  return out;
}

}  // namespace

// Has to be owned by a shared_ptr, since emit calls shared_from_this(). The loops hold one as
// well, so State can outlive the Mdns that made it.
struct Mdns::State : std::enable_shared_from_this<Mdns::State> {
  State(asio::any_io_executor e, MdnsConfig c, EventSink<MdnsEvent> s, udp::socket sock, asio::ip::address_v4 g)
      : ex(std::move(e)),
        config(std::move(c)),
        sink(std::move(s)),
        socket(std::move(sock)),
        group(g),
        peer_name(random_peer_name()),
        query_timer(ex),
        expiry_timer(ex) {}

  // Declared ahead of the timers because they are built from this member; the constructor's
  // parameter has been moved from by then.
  asio::any_io_executor ex;
  MdnsConfig config;
  EventSink<MdnsEvent> sink;
  udp::socket socket;
  asio::ip::address_v4 group;
  std::string peer_name;
  // Not owned, and null until on_registered; code that can run earlier checks it.
  Swarm* swarm = nullptr;
  bool stopped = false;
  // Interface addresses on which the join succeeded. send goes out on these and no others.
  std::set<asio::ip::address_v4> joined;
  // One entry per peer and address, and config.max_peers is compared with the size of this map: a
  // peer with three addresses takes three places.
  std::map<std::pair<PeerId, Multiaddr>, Clock::time_point> known;  // -> expiry
  asio::steady_timer query_timer;
  asio::steady_timer expiry_timer;
  detail::EventOutbox<MdnsEvent> outbox;

  std::string instance_name() const { return peer_name + "." + std::string(kServiceName); }

  void emit(MdnsEvent ev) { outbox.emit(std::move(ev), ex, shared_from_this(), sink, stopped); }

  // Joins the group on the interfaces of our IPv4 listen addresses, and
  // leaves it on those we no longer listen on.
  void update_interfaces() {
    std::set<asio::ip::address_v4> wanted;
    if (swarm)
      for (const auto& a : swarm->listen_addresses())
        for (const auto& c : a.components())
          if (c.protocol() == Protocol::ip4 && c.value().size() == 4) {
            // The size check above keeps this copy within the four bytes of the array; both sides
            // are in network order.
            asio::ip::address_v4::bytes_type b;
            std::copy(c.value().begin(), c.value().end(), b.begin());
            asio::ip::address_v4 ip(b);
            if (!ip.is_unspecified()) wanted.insert(ip);
          }
    for (auto it = joined.begin(); it != joined.end();) {
      if (wanted.contains(*it)) {
        ++it;
        continue;
      }
      boost::system::error_code ec;
      // The result is ignored: the interface may be gone already, and the address is dropped from
      // `joined` either way.
      socket.set_option(asio::ip::multicast::leave_group(group, *it), ec);
      it = joined.erase(it);
    }
    for (const auto& ip : wanted) {
      if (joined.contains(ip)) continue;
      boost::system::error_code ec;
      socket.set_option(asio::ip::multicast::join_group(group, ip), ec);
      if (ec) {
        kLog.debug("mdns: cannot join {} on {}: {}", group.to_string(), ip.to_string(), ec.message());
        // Not recorded in `joined`, so the next update_interfaces tries this address again.
        continue;
      }
      joined.insert(ip);
    }
  }

  void send(const dns::Message& m) {
    auto wire = m.encode();
    if (!wire) {
      kLog.debug("mdns: cannot encode a message: {}", wire.error().to_string());
      return;
    }
    udp::endpoint to(group, config.port);
    // A multicast packet leaves by one interface, so the message is sent once for each. A failure
    // on one does not keep it from the others.
    for (const auto& ip : joined) {
      boost::system::error_code ec;
      // One send at a time on one thread: the option holds for the send
      // that follows it.
      socket.set_option(asio::ip::multicast::outbound_interface(ip), ec);
      if (!ec) socket.send_to(asio::buffer(*wire), to, 0, ec);
      if (ec) kLog.debug("mdns: send on {} failed: {}", ip.to_string(), ec.message());
    }
  }

  void send_query() {
    dns::Message q;
    q.questions.push_back({std::string(kServiceName), static_cast<uint16_t>(dns::RecordType::PTR), dns::kClassIn});
    send(q);
  }

  // The PTR answer names our instance, and the TXT record under that instance name carries the
  // addresses, one per string. on_response reads the same layout.
  dns::Message response(std::chrono::seconds ttl) const {
    dns::Message m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    auto t = static_cast<uint32_t>(ttl.count());
    m.answers.push_back(dns::Record::ptr(std::string(kServiceName), t, instance_name()));
    std::vector<std::string> txt;
    if (swarm) {
      for (const auto& a : swarm->listen_addresses()) {
        if (a.has(Protocol::ip6)) continue;
        auto text = std::string(kDnsaddrPrefix) + a.with(Component::p2p(swarm->local_peer_id())).to_string();
        // A DNS text string has a single length byte, so 255 bytes is the most it can hold. A
        // longer address is left out whole, since a cut one would not parse.
        if (text.size() <= 255 && txt.size() < config.max_addresses_per_peer) txt.push_back(std::move(text));
      }
    }
    m.additionals.push_back(dns::Record::txt(instance_name(), t, std::move(txt)));
    return m;
  }

  // The reply goes to the whole group rather than to the asker, and once per packet however many
  // of its questions match. Without a listen address there is nothing to announce.
  void on_query(const dns::Message& m) {
    bool asks = std::any_of(m.questions.begin(), m.questions.end(), [](const dns::Question& q) {
      return dns::same_name(q.name, kServiceName) &&
             (q.type == static_cast<uint16_t>(dns::RecordType::PTR) || q.type == static_cast<uint16_t>(dns::RecordType::ANY));
    });
    if (asks && swarm && !swarm->listen_addresses().empty()) send(response(config.ttl));
  }

  void on_response(const dns::Message& m) {
    // Instance names are gathered in a pass of their own, so that a TXT record counts wherever it
    // stands relative to its PTR record.
    std::set<std::string> instances;
    for (const auto& r : m.answers)
      if (r.type == static_cast<uint16_t>(dns::RecordType::PTR) && dns::same_name(r.name, kServiceName))
        if (auto* target = std::get_if<std::string>(&r.data)) instances.insert(*target);
    if (instances.empty()) return;

    auto now = Clock::now();
    Discovered fresh;
    Expired gone;
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& r : *section) {
        if (r.type != static_cast<uint16_t>(dns::RecordType::TXT)) continue;
        // True when the record belongs to an instance of this service named in the same packet. It
        // does not mean our own node, which is told apart by peer id below.
        bool ours = std::any_of(instances.begin(), instances.end(),
                                [&](const std::string& i) { return dns::same_name(i, r.name); });
        const auto* strings = std::get_if<std::vector<std::string>>(&r.data);
        if (!ours || !strings) continue;
        // A claimed 7200 seconds becomes 3600, while 0 stays 0 and is handled as a goodbye.
        auto ttl = std::min(std::chrono::seconds(r.ttl), kMaxTtl);
        size_t taken = 0;
        for (const auto& s : *strings) {
          if (!s.starts_with(kDnsaddrPrefix)) continue;
          auto addr = Multiaddr::parse(std::string_view(s).substr(kDnsaddrPrefix.size()));
          if (!addr) continue;
          auto peer = addr->peer_id();
          // Loopback brings our own announcements back to us; this keeps the node from discovering
          // itself.
          if (!peer || (swarm && *peer == swarm->local_peer_id())) continue;
          // With a limit of 2, the first two usable addresses see 0 and 1 and pass, and the third
          // sees 2 and ends this record. Strings skipped above do not count, and the next TXT
          // record starts again from 0.
          if (taken++ == config.max_addresses_per_peer) break;
          auto key = std::make_pair(*peer, addr->without_peer_id());
          auto it = known.find(key);
          if (ttl.count() == 0) {  // a goodbye
            // An address that was not known is passed over, so a goodbye is reported just for one
            // that was held.
            if (it != known.end()) {
              gone.peers.push_back(key);
              known.erase(it);
            }
            continue;
          }
          if (it != known.end()) {
            // A renewal moves the expiry and raises no event.
            it->second = now + ttl;
            continue;
          }
          // Skips this address but keeps reading, because later strings may renew addresses
          // already held.
          if (known.size() >= config.max_peers) continue;
          // The map takes a copy here; the key is moved into the event only afterwards.
          known.emplace(key, now + ttl);
          fresh.peers.push_back(std::move(key));
        }
      }
    }
    if (!fresh.peers.empty()) emit(std::move(fresh));
    if (!gone.peers.empty()) emit(std::move(gone));
  }

  void expire() {
    auto now = Clock::now();
    Expired gone;
    for (auto it = known.begin(); it != known.end();) {
      // An entry whose expiry equals `now` is already dropped.
      if (it->second > now) {
        ++it;
        continue;
      }
      gone.peers.push_back(it->first);
      it = known.erase(it);
    }
    if (!gone.peers.empty()) emit(std::move(gone));
  }

  // `self` is there to keep State alive while the coroutine is suspended, as the body uses its
  // members directly.
  asio::awaitable<void> receive_loop(std::shared_ptr<State> self) {
    std::vector<uint8_t> buf(kMaxPacket);
    udp::endpoint from;
    while (!stopped) {
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      // Checked before anything else is touched: shutdown closes the socket to end this wait, and
      // the swarm should not be used after that.
      if (stopped) break;
      if (ec) {
        if (ec == asio::error::operation_aborted) break;
        kLog.debug("mdns: receive failed: {}", ec.message());
        // One failed receive or bad packet does not end the loop; just shutdown or an aborted
        // operation does.
        continue;
      }
      auto m = dns::Message::decode(base::ByteView(buf.data(), n));
      if (!m) {
        kLog.debug("mdns: bad packet from {}: {}", from.address().to_string(), m.error().to_string());
        continue;
      }
      if (m->flags & dns::kFlagResponse)
        on_response(*m);
      else
        on_query(*m);
    }
    (void)self;
  }

  // The outcome of the wait is ignored on purpose: cancelling query_timer ends it early, and the
  // loop then either sends a query at once or, after shutdown, sees `stopped` and leaves.
  asio::awaitable<void> query_loop(std::shared_ptr<State> self) {
    while (!stopped) {
      if (!joined.empty()) send_query();
      query_timer.expires_after(config.query_interval);
      co_await query_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    (void)self;
  }

  asio::awaitable<void> expiry_loop(std::shared_ptr<State> self) {
    while (!stopped) {
      // Expiry is looked at once a second, so a lapsed address is reported up to about a second
      // late.
      expiry_timer.expires_after(std::chrono::seconds(1));
      co_await expiry_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!stopped) expire();
    }
    (void)self;
  }
};

base::Result<std::shared_ptr<Mdns>> Mdns::create(asio::any_io_executor ex, MdnsConfig config,
                                                 EventSink<MdnsEvent> sink) {
  boost::system::error_code ec;
  auto group = asio::ip::make_address_v4(config.group, ec);
  if (ec || !group.is_multicast()) return base::fail(fmt::format("mDNS group {} is not an IPv4 multicast address", config.group));
  udp::socket socket(ex);
  // Reads `ec` at the moment it is called, so each step has to leave its error there. setsockopt
  // reports through errno instead, which is why that is copied into `ec` below.
  auto fail = [&](std::string_view step) {
    return base::fail(fmt::format("cannot open the mDNS socket ({}): {}", step, ec.message()));
  };
  if (socket.open(udp::v4(), ec); ec) return fail("open");
  // Other mDNS responders on this host share the port.
  if (socket.set_option(udp::socket::reuse_address(true), ec); ec) return fail("reuse address");
  // What we send also reaches sockets on this host, which lets nodes on one machine find each
  // other.
  if (socket.set_option(asio::ip::multicast::enable_loopback(true), ec); ec) return fail("loopback");
  if (socket.set_option(asio::ip::multicast::hops(255), ec); ec) return fail("hops");
  // Only the memberships of this socket count: without this, Linux hands a
  // socket on the mDNS port every group packet that any program on the host
  // asked for, from any interface, loopback-only nodes included.
  int all = 0;
  if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all) != 0) {
    ec.assign(errno, boost::system::system_category());
    return fail("multicast all");
  }
  // Address reuse has to be set before this call, or the bind fails while another responder holds
  // the port.
  if (socket.bind(udp::endpoint(asio::ip::address_v4::any(), config.port), ec); ec) return fail("bind");
  auto state = std::make_shared<State>(ex, std::move(config), std::move(sink), std::move(socket), group);
  return std::make_shared<Mdns>(std::move(state));
}

Mdns::Mdns(std::shared_ptr<State> state) : state_(std::move(state)) {}

Mdns::~Mdns() { shutdown(); }

void Mdns::on_registered(Swarm& swarm) {
  auto& s = *state_;
  // Set before the loops start, since they read it. No group is joined here; that waits for
  // on_listen_addrs_changed.
  s.swarm = &swarm;
  asio::co_spawn(s.ex, s.receive_loop(state_), asio::detached);
  asio::co_spawn(s.ex, s.query_loop(state_), asio::detached);
  asio::co_spawn(s.ex, s.expiry_loop(state_), asio::detached);
}

// Discovery uses no streams, so one that arrives is reset.
void Mdns::on_inbound_stream(const ConnectionPtr&, NegotiatedStream stream) { stream.stream->reset(); }

void Mdns::on_listen_addrs_changed() {
  auto& s = *state_;
  if (s.stopped) return;
  // A copy, because update_interfaces changes the set in place. Losing one interface while another
  // stays also counts as a change and prompts a query.
  auto before = s.joined;
  s.update_interfaces();
  // A new interface: ask at once rather than at the next interval.
  if (s.joined != before && !s.joined.empty()) s.query_timer.cancel();
}

// Does not move the query timer, and sends nothing while no interface is joined.
void Mdns::query_now() {
  if (!state_->stopped) state_->send_query();
}

std::vector<std::string> Mdns::interfaces() const {
  std::vector<std::string> out;
  for (const auto& ip : state_->joined) out.push_back(ip.to_string());
  return out;
}

size_t Mdns::num_known() const { return state_->known.size(); }

// May be called more than once; the destructor calls it again. `stopped` is set first so that the
// loops see it when the cancelled waits resume them.
void Mdns::shutdown() {
  auto& s = *state_;
  if (s.stopped) return;
  s.stopped = true;
  boost::system::error_code ec;
  s.query_timer.cancel();
  s.expiry_timer.cancel();
  s.socket.close(ec);
}

}  // namespace p2p::mdns
