// A fake recursive name server on 127.0.0.1, UDP and TCP on one port, for
// the resolver's tests: it answers from a zone the test fills, or with
// whatever a test's own handler makes of a query (silence included).
//
// These tests run only inside a private network namespace (the ctest entries
// that run them under tests/interop/netns-run set PELLUM_NETNS); anywhere
// else they skip, so nothing ever asks a real name server.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "dns/message.hpp"
#include "p2p/dns_resolver.hpp"

namespace p2p::dns::testing {

namespace asio = boost::asio;

inline bool in_private_netns() { return std::getenv("PELLUM_NETNS") != nullptr; }

#define SKIP_OUTSIDE_NETNS() \
  if (!::p2p::dns::testing::in_private_netns()) GTEST_SKIP() << "DNS tests run only in their private network namespace"

class FakeDnsServer {
 public:
  // What to send back for a query (nullopt: nothing); `over_tcp` says how it came.
  using Handler = std::function<std::optional<Message>(const Message& query, bool over_tcp)>;

  explicit FakeDnsServer(asio::io_context& io) : state_(std::make_shared<State>(io)) {
    // UDP and TCP on the same port, as a real server has them.
    for (int tries = 0;; ++tries) {
      boost::system::error_code ec;
      state_->udp.open(asio::ip::udp::v4());
      state_->udp.bind({asio::ip::address_v4::loopback(), 0});
      auto port = state_->udp.local_endpoint().port();
      state_->tcp.open(asio::ip::tcp::v4());
      state_->tcp.set_option(asio::socket_base::reuse_address(true));
      state_->tcp.bind({asio::ip::address_v4::loopback(), port}, ec);
      if (!ec) break;
      state_->udp.close();
      state_->tcp.close();
      if (tries == 20) throw std::runtime_error("no port free for UDP and TCP at once");
    }
    state_->tcp.listen();
    asio::co_spawn(io, serve_udp(state_), asio::detached);
    asio::co_spawn(io, serve_tcp(state_), asio::detached);
  }
  ~FakeDnsServer() { state_->stop(); }

  asio::ip::udp::endpoint endpoint() const { return state_->udp.local_endpoint(); }

  // A resolver config that asks only this server, with no hosts file.
  ResolverConfig config() const {
    ResolverConfig c;
    c.name_servers = {endpoint()};
    c.hosts_file = "";
    return c;
  }

  // Answers from the zone: the records of the asked name and type, CNAMEs of
  // the name too; NXDOMAIN for a name with no record at all.
  void add(Record r) { state_->zone.push_back(std::move(r)); }
  void set_handler(Handler h) { state_->handler = std::move(h); }

  size_t udp_queries() const { return state_->udp_queries; }
  size_t tcp_queries() const { return state_->tcp_queries; }

  // The response skeleton for `q`: its id and question, the flags of a recursive server.
  static Message reply(const Message& q, uint16_t rcode = kRcodeNoError) {
    Message m;
    m.id = q.id;
    m.flags = static_cast<uint16_t>(kFlagResponse | kFlagRecursionDesired | kFlagRecursionAvailable | rcode);
    m.questions = q.questions;
    return m;
  }

  Message from_zone(const Message& q) const { return answer_from(state_->zone, q); }

  static Message answer_from(const std::vector<Record>& zone, const Message& q) {
    auto m = reply(q);
    if (q.questions.empty()) return m;
    const auto& question = q.questions[0];
    bool known = false;
    for (const auto& r : zone) {
      if (!same_name(r.name, question.name)) continue;
      known = true;
      if (r.type == question.type || r.type == static_cast<uint16_t>(RecordType::CNAME)) m.answers.push_back(r);
    }
    // A CNAME's target records come along, as a recursive server sends them.
    for (size_t i = 0; i < m.answers.size() && i < 16; ++i)
      if (m.answers[i].type == static_cast<uint16_t>(RecordType::CNAME))
        for (const auto& r : zone)
          if (same_name(r.name, std::get<std::string>(m.answers[i].data)) && r.type == question.type)
            m.answers.push_back(r);
    if (!known) m.flags |= kRcodeNameError;
    return m;
  }

 private:
  struct State {
    explicit State(asio::io_context& io) : udp(io), tcp(io) {}
    asio::ip::udp::socket udp;
    asio::ip::tcp::acceptor tcp;
    std::vector<Record> zone;
    Handler handler;
    size_t udp_queries = 0;
    size_t tcp_queries = 0;
    bool stopped = false;
    std::vector<std::weak_ptr<asio::ip::tcp::socket>> clients;

    void stop() {
      stopped = true;
      boost::system::error_code ec;
      udp.close(ec);
      tcp.close(ec);
      for (auto& w : clients)
        if (auto c = w.lock()) c->close(ec);
    }
    std::optional<Message> answer(const Message& q, bool over_tcp) {
      if (handler) return handler(q, over_tcp);
      return answer_from(zone, q);
    }
  };

  static asio::awaitable<void> serve_udp(std::shared_ptr<State> s) {
    base::Bytes buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await s->udp.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec || s->stopped) co_return;
      ++s->udp_queries;
      auto q = Message::decode(base::ByteView(buf.data(), n));
      if (!q) continue;
      auto a = s->answer(*q, false);
      if (!a) continue;
      auto wire = a->encode();
      if (!wire) continue;
      co_await s->udp.async_send_to(asio::buffer(*wire), from, asio::as_tuple(asio::use_awaitable));
    }
  }

  static asio::awaitable<void> serve_tcp(std::shared_ptr<State> s) {
    for (;;) {
      auto [ec, sock] = co_await s->tcp.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec || s->stopped) co_return;
      auto client = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
      s->clients.push_back(client);
      asio::co_spawn(s->tcp.get_executor(), serve_client(s, client), asio::detached);
    }
  }

  static asio::awaitable<void> serve_client(std::shared_ptr<State> s, std::shared_ptr<asio::ip::tcp::socket> c) {
    for (;;) {
      uint8_t len[2];
      auto [ec, n] = co_await asio::async_read(*c, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
      if (ec || s->stopped) co_return;
      base::Bytes body((size_t{len[0]} << 8) | len[1]);
      std::tie(ec, n) = co_await asio::async_read(*c, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
      if (ec || s->stopped) co_return;
      ++s->tcp_queries;
      auto q = Message::decode(body);
      if (!q) co_return;
      auto a = s->answer(*q, true);
      if (!a) continue;
      auto wire = a->encode();
      if (!wire) co_return;
      base::Bytes framed{static_cast<uint8_t>(wire->size() >> 8), static_cast<uint8_t>(wire->size())};
      framed.insert(framed.end(), wire->begin(), wire->end());
      co_await asio::async_write(*c, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace p2p::dns::testing
