/*
 * Resolves host names to addresses and TXT strings over plain DNS, without blocking the executor's
 * thread while it waits. An address lookup tries, in this order, a literal address, the hosts file
 * and the special names, then the cache and the name servers; a TXT lookup goes from the special
 * names straight to the cache. A cache miss runs rounds: each round races one UDP exchange per
 * chosen server, the first usable answer wins and closes the others, and a truncated answer is
 * fetched again over TCP within the same deadline. Lookups share one state holding the cache, the
 * server rotation and the count of lookups in flight, and each running lookup keeps that state
 * alive.
 */
#include "p2p/dns_resolver.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/deadline.hpp"
#include "core/signal.hpp"
#include "dns/message.hpp"
#include "p2p/error.hpp"

namespace p2p::dns {

namespace {

inline const base::Logger kLog{"libp2p::dns"};
using Clock = std::chrono::steady_clock;
using asio::ip::address;

// A UDP answer without EDNS holds at most 512 bytes (RFC 1035 4.2.1); a
// larger datagram is read in full so that it can be told apart from garbage.
constexpr size_t kMaxUdpAnswer = 4096;
// Datagrams on the query's socket that are not its answer (spoofed, late or
// garbled ones) before the exchange gives up on that server.
constexpr int kMaxStrayDatagrams = 16;
// CNAMEs followed from the question's name to the records asked for.
constexpr int kMaxCnameChain = 8;
// Cached answers live no longer than a day, whatever their TTL says.
constexpr uint32_t kMaxCacheTtl = 86400;
// The hosts file is read up to this size, and up to this many names.
constexpr size_t kMaxHostsFileSize = 1 << 20;
constexpr size_t kMaxHostsNames = 4096;

base::Error error(std::error_code kind, std::string message) { return base::Error(std::move(message)).with_kind(kind); }
base::Error error(std::error_code kind, std::string message, base::Error cause) {
  return base::Error(std::move(message), std::move(cause)).with_kind(kind);
}

// "1.1.1.1:53", "[2606:4700:4700::1111]:53".
std::string text(const asio::ip::udp::endpoint& ep) {
  auto a = ep.address().to_string();
  return ep.address().is_v6() ? fmt::format("[{}]:{}", a, ep.port()) : fmt::format("{}:{}", a, ep.port());
}

// Clears an exchange's abort action whenever it returns: whoever holds the
// action must never call it on a socket that is gone.
struct Disarm {
  std::function<void()>& action;
  ~Disarm() { action = nullptr; }
};

// Gives the one spelling used as a key in the hosts table and the cache. "Example.COM." and
// "example.com" both become "example.com"; only one trailing dot is dropped, which is all that
// valid_name lets through.
std::string lower(std::string_view s) {
  std::string out = base::ascii_lower(s);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Letters, digits, '-' and '_' in labels of 1 to 63 bytes, 253 bytes in all
// (a trailing dot allowed): what a query can carry and a host name can be.
bool valid_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  // Counts the bytes of the current label. A dot while it is zero means an empty label, so "a..b"
  // and ".a" are refused, and the final check refuses a name that ends in a second dot. The 64th
  // byte of a label takes the count past 63 and fails.
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// Both names must already be lowered, as the comparison is bytewise. The byte before the suffix
// has to be a dot: "foo.localhost" has one at index 13 - 9 - 1 = 3 and matches, while
// "notlocalhost" has a 't' at index 2 and does not.
bool under(std::string_view name, std::string_view zone) {
  if (name == zone) return true;
  return name.size() > zone.size() && name.ends_with(zone) && name[name.size() - zone.size() - 1] == '.';
}

bool family_matches(const address& a, IpFamily family) {
  if (family == IpFamily::any) return true;
  return a.is_v4() == (family == IpFamily::v4);
}

std::string_view type_name(RecordType t) {
  switch (t) {
    case RecordType::A: return "A";
    case RecordType::AAAA: return "AAAA";
    case RecordType::TXT: return "TXT";
    default: return "other";
  }
}

// Records of one question, as the cache keeps them.
struct Answer {
  std::vector<Record> records;
  // Seconds the whole set may be cached: the least TTL on the path to the records, capped by
  // kMaxCacheTtl. Zero means that cache_put will not keep it.
  uint32_t ttl = 0;
};

// "address name name ..." lines; '#' starts a comment.
std::unordered_map<std::string, std::vector<address>> read_hosts_file(const std::string& path) {
  std::unordered_map<std::string, std::vector<address>> out;
  if (path.empty()) return out;
  std::ifstream in(path);
  if (!in) {
    kLog.debug("no hosts file at {}", path);
    return out;
  }
  std::string line;
  size_t read = 0;
  while (std::getline(in, line)) {
    // The extra byte stands for the newline that getline removed, so the total follows the file's
    // size. The line that crosses the limit is dropped whole rather than parsed in part.
    read += line.size() + 1;
    if (read > kMaxHostsFileSize || out.size() >= kMaxHostsNames) {
      kLog.warn("hosts file {} is larger than {} bytes or {} names; the rest is ignored", path, kMaxHostsFileSize,
                kMaxHostsNames);
      break;
    }
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    // A line needs an address and at least one name. Blank and comment-only lines end up here too,
    // as does an address without names.
    if (words.size() < 2) continue;
    boost::system::error_code ec;
    auto a = asio::ip::make_address(words[0], ec);
    if (ec) continue;
    for (size_t w = 1; w < words.size(); ++w)
      if (valid_name(words[w])) {
        auto& list = out[lower(words[w])];
        if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
      }
  }
  return out;
}

}  // namespace

// The order matters because rounds walk this list from index 0. With two concurrent requests the
// first round asks both IPv4 endpoints and the next one both IPv6 endpoints.
std::vector<asio::ip::udp::endpoint> ResolverConfig::cloudflare() {
  return {
      {asio::ip::make_address("1.1.1.1"), 53},
      {asio::ip::make_address("1.0.0.1"), 53},
      {asio::ip::make_address("2606:4700:4700::1111"), 53},
      {asio::ip::make_address("2606:4700:4700::1001"), 53},
  };
}

// Everything a lookup needs after it has suspended. The coroutines hold it through a shared
// pointer, so it outlives the Resolver for as long as a lookup or a losing exchange is still
// running.
struct Resolver::State : std::enable_shared_from_this<Resolver::State> {
  State(asio::any_io_executor e, ResolverConfig c) : ex(std::move(e)), config(std::move(c)) {}

  asio::any_io_executor ex;
  ResolverConfig config;
  // Filled once by create() and only read afterwards, so later edits to the file are not seen.
  // Keys are in the form lower() gives.
  std::unordered_map<std::string, std::vector<address>> hosts;
  // Lookups past the cache and waiting for servers; query() refuses new ones once this reaches
  // max_lookups.
  size_t in_flight = 0;
  // Index of the server that the next round starts with. Lookups share it, which spreads them over
  // the list.
  size_t next_server = 0;

  // Least recently used last.
  struct Cached {
    // The map's key again, so that evicting the last list element can also find its entry in the
    // map.
    std::string key;
    Answer answer;
    Clock::time_point expires;
  };
  std::list<Cached> lru;
  // Points into `lru`. List iterators stay valid when other elements are added, removed or
  // spliced, so an entry here only goes stale if its own element is erased; the two containers
  // must therefore always change together.
  std::unordered_map<std::string, std::list<Cached>::iterator> cache;

  std::optional<Answer> cache_get(const std::string& key);
  void cache_put(const std::string& key, const Answer& answer);

  // The records of `type` for `name` (already checked and lowered), from the
  // cache or the name servers, following CNAMEs.
  asio::awaitable<base::Result<Answer>> query(std::shared_ptr<State> self, std::string name, RecordType type);
  // One round: the question to up to `concurrent_requests` servers, the
  // first usable answer wins.
  asio::awaitable<base::Result<Message>> ask_round(std::shared_ptr<State> self, const Message& question,
                                                   size_t first_server);
  asio::awaitable<base::Result<Message>> exchange_udp(asio::ip::udp::endpoint server, base::Bytes query,
                                                      const Message& question, Clock::time_point deadline,
                                                      std::function<void()>& abort);
  asio::awaitable<base::Result<Message>> exchange_tcp(asio::ip::udp::endpoint server, base::Bytes query,
                                                      const Message& question, Clock::time_point deadline,
                                                      std::function<void()>& abort);
};

namespace {

// The type goes first, as in "16/example.com" for TXT, so records of different types for one name
// are cached apart. Names that passed valid_name hold no '/', which keeps the keys unambiguous.
std::string cache_key(const std::string& name, RecordType type) {
  return fmt::format("{}/{}", static_cast<uint16_t>(type), name);
}

// Whether `m` answers `question`: a response with its id and its question.
bool answers(const Message& m, const Message& question) {
  if (!(m.flags & kFlagResponse) || m.id != question.id || m.questions.size() != 1) return false;
  const auto& q = m.questions[0];
  const auto& want = question.questions[0];
  return q.type == want.type && q.klass == want.klass && same_name(q.name, want.name);
}

// The records of the asked type at the end of the CNAME chain that starts
// at the question's name; the TTL is the least of every record used.
base::Result<Answer> take_answer(const Message& m, const std::string& name, RecordType type) {
  std::string target = name;
  uint32_t ttl = kMaxCacheTtl;
  // Every hop scans all the answers, so their order in the message does not matter. If www is a
  // CNAME to edge with TTL 300 and edge has an A record with TTL 60, hop 0 moves the target to
  // edge and hop 1 returns the record with TTL 60. Hops 0 to 8 follow at most eight aliases before
  // the records, which also ends a CNAME loop. The chain is followed within this message only; no
  // further query is sent.
  for (int hop = 0; hop <= kMaxCnameChain; ++hop) {
    Answer out;
    for (const auto& r : m.answers)
      if (r.type == static_cast<uint16_t>(type) && (r.klass & 0x7fff) == kClassIn && same_name(r.name, target)) {
        out.records.push_back(r);
        ttl = std::min(ttl, r.ttl);
      }
    if (!out.records.empty()) {
      out.ttl = ttl;
      return out;
    }
    const Record* alias = nullptr;
    for (const auto& r : m.answers)
      if (r.type == static_cast<uint16_t>(RecordType::CNAME) && same_name(r.name, target)) alias = &r;
    if (!alias) break;
    target = std::get<std::string>(alias->data);
    ttl = std::min(ttl, alias->ttl);
  }
  return base::fail(error(Errc::not_found, fmt::format("{} has no {} record", name, type_name(type))));
}

}  // namespace

std::optional<Answer> Resolver::State::cache_get(const std::string& key) {
  auto it = cache.find(key);
  if (it == cache.end()) return std::nullopt;
  // Expired entries are removed when somebody asks for them, not by a timer. The list element goes
  // first because its iterator is stored in the map entry.
  if (Clock::now() >= it->second->expires) {
    lru.erase(it->second);
    cache.erase(it);
    return std::nullopt;
  }
  // Moves the entry to the front without copying it, so the iterator in the map stays valid.
  lru.splice(lru.begin(), lru, it->second);
  return it->second->answer;
}

void Resolver::State::cache_put(const std::string& key, const Answer& answer) {
  // A cache size of zero has to leave here: the eviction loop below would otherwise never end and
  // would read the back of an empty list.
  if (config.cache_size == 0 || answer.ttl == 0) return;
  auto expires = Clock::now() + std::chrono::seconds(std::min(answer.ttl, kMaxCacheTtl));
  // The key can already be present when two lookups for the same name ran at once and both missed.
  // It is refreshed in place before any eviction, so a refresh never pushes out another entry.
  if (auto it = cache.find(key); it != cache.end()) {
    it->second->answer = answer;
    it->second->expires = expires;
    lru.splice(lru.begin(), lru, it->second);
    return;
  }
  while (cache.size() >= config.cache_size) {
    // The map entry goes first, since the key used to find it lives in the list element that is
    // popped next.
    cache.erase(lru.back().key);
    lru.pop_back();
  }
  lru.push_front(Cached{key, answer, expires});
  cache.emplace(key, lru.begin());
}

asio::awaitable<base::Result<Message>> Resolver::State::exchange_tcp(asio::ip::udp::endpoint server,
                                                                     base::Bytes query, const Message& question,
                                                                     Clock::time_point deadline,
                                                                     std::function<void()>& abort) {
  asio::ip::tcp::socket socket(ex);
  auto close = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  Disarm disarm{abort};
  abort = close;
  // Closing the socket is how both the deadline and the race stop this exchange: the pending
  // operation then completes with an error. The timer is declared last so that it is destroyed
  // first, before the socket its callback closes.
  detail::Deadline timer(ex, deadline - Clock::now(), close);
  auto fail = [&](std::string what) -> base::Result<Message> {
    // Whatever step was cut short, a fired timer is the real cause; without this check the caller
    // would see an aborted connect, write or read instead of a timeout.
    if (timer.fired()) return base::fail(error(Errc::timeout, fmt::format("{} (TCP) did not answer in time", text(server))));
    return base::fail(error(Errc::server_failure, fmt::format("{} (TCP): {}", text(server), what)));
  };
  const asio::ip::tcp::endpoint to(server.address(), server.port());
  auto [ec] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("connect: " + ec.message());
  // RFC 1035 4.2.2: each message is preceded by its 16-bit length.
  base::Bytes framed{static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("write: " + ec.message());
  std::array<uint8_t, 2> len{};
  std::tie(ec, std::ignore) = co_await asio::async_read(socket, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("read: " + ec.message());
  // The length is big-endian: bytes 0x02 0x10 give 0x0210 = 528. Two bytes bound the buffer at
  // 65535.
  base::Bytes body((size_t{len[0]} << 8) | len[1]);
  std::tie(ec, std::ignore) = co_await asio::async_read(socket, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("read: " + ec.message());
  auto m = Message::decode(body);
  if (!m) co_return base::fail(error(Errc::server_failure, fmt::format("{} (TCP) sent a bad answer", text(server)), m.error()));
  // Unlike over UDP there is no second chance here: the connection carried one query, so a message
  // that does not match ends the exchange.
  if (!answers(*m, question)) co_return fail("the answer is not for our question");
  co_return m;
}

asio::awaitable<base::Result<Message>> Resolver::State::exchange_udp(asio::ip::udp::endpoint server,
                                                                     base::Bytes query, const Message& question,
                                                                     Clock::time_point deadline,
                                                                     std::function<void()>& abort) {
  // A socket of its own per exchange: a fresh random source port, and a
  // connected socket hears only from the server it asked.
  asio::ip::udp::socket socket(ex);
  auto close = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  // Connecting a UDP socket sends nothing; it fixes the peer for the sends and receives below.
  if (!ec) socket.connect(server, ec);
  if (ec) co_return base::fail(error(Errc::server_failure, fmt::format("{}: {}", text(server), ec.message())));
  base::Bytes buf(kMaxUdpAnswer);
  std::optional<Message> got;
  {
    // These guards live in an inner block so that the UDP timer and abort action are gone before
    // the TCP exchange installs its own in the same slot.
    Disarm disarm{abort};
    abort = close;
    detail::Deadline timer(ex, deadline - Clock::now(), close);
    std::tie(ec, std::ignore) = co_await socket.async_send(asio::buffer(query), asio::as_tuple(asio::use_awaitable));
    // Ends with the answer, a socket error or the sixteenth stray datagram. A datagram that fails
    // to decode counts as a stray too, so garbage does not end the exchange at once.
    for (int stray = 0; !ec && stray < kMaxStrayDatagrams; ++stray) {
      size_t n = 0;
      std::tie(ec, n) = co_await socket.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto m = Message::decode(base::ByteView(buf.data(), n));
      if (m && answers(*m, question)) {
        got = std::move(*m);
        break;
      }
      kLog.debug("{}: ignored a datagram that does not answer query {}", text(server), question.id);
    }
    if (timer.fired()) co_return base::fail(error(Errc::timeout, fmt::format("{} did not answer in time", text(server))));
  }
  if (!got) {
    if (ec) co_return base::fail(error(Errc::server_failure, fmt::format("{}: {}", text(server), ec.message())));
    co_return base::fail(error(Errc::server_failure, fmt::format("{} sent nothing but stray datagrams", text(server))));
  }
  // RFC 7766: a truncated answer is asked again over TCP.
  if (got->flags & kFlagTruncated) {
    kLog.debug("{}: answer truncated, asking over TCP", text(server));
    // Takes the same deadline, so TCP gets only the time that UDP left over.
    co_return co_await exchange_tcp(server, std::move(query), question, deadline, abort);
  }
  co_return std::move(*got);
}

asio::awaitable<base::Result<Message>> Resolver::State::ask_round(std::shared_ptr<State> self,
                                                                  const Message& question, size_t first_server) {
  struct Race {
    explicit Race(const asio::any_io_executor& ex) : wake(ex) {}
    detail::Signal wake;
    size_t running = 0;
    std::optional<Message> winner;
    std::optional<base::Error> last_error;
    std::vector<std::shared_ptr<std::function<void()>>> aborts;
  };
  auto race = std::make_shared<Race>(ex);
  auto wire = question.encode();
  if (!wire) co_return base::fail(error(Errc::invalid_name, "cannot encode the query", wire.error()));
  const auto& servers = config.name_servers;
  // At least one server is asked even if the setting is zero, and none is asked twice in a round.
  // The list must not be empty, which query() has checked.
  const size_t n = std::min(std::max<size_t>(config.concurrent_requests, 1), servers.size());
  const auto deadline = Clock::now() + config.timeout;
  for (size_t i = 0; i < n; ++i) {
    // Wraps around the list: with 4 servers, first_server 3 and n = 2, servers 3 and 0 are asked.
    auto server = servers[(first_server + i) % servers.size()];
    // The slot is shared by the exchange, which fills and clears it, and by the race, which calls
    // it to stop a loser.
    auto abort = std::make_shared<std::function<void()>>();
    race->aborts.push_back(abort);
    ++race->running;
    // The captures are copies or shared pointers because losers can still be unwinding after this
    // round has returned and its caller's question is gone.
    asio::co_spawn(
        ex,
        [self, race, server, abort, bytes = *wire, question, deadline]() -> asio::awaitable<void> {
          auto r = co_await self->exchange_udp(server, bytes, question, deadline, *abort);
          // Counted down before any early return, so the waiting loop sees zero once the last
          // exchange has ended.
          --race->running;
          if (race->winner) co_return;
          // A server that fails the question (SERVFAIL, REFUSED) leaves it to the others.
          if (r && rcode(r->flags) != kRcodeNoError && rcode(r->flags) != kRcodeNameError)
            r = base::fail(error(Errc::server_failure, fmt::format("{} answered with error code {}", text(server), rcode(r->flags))));
          if (r) {
            // The winner's own slot is already empty, since its exchange has returned; the other
            // slots close their sockets. Each is emptied before its action runs, so none runs
            // twice.
            race->winner = std::move(*r);
            for (const auto& a : race->aborts)
              if (*a) std::exchange(*a, nullptr)();
          } else {
            race->last_error = std::move(r.error());
          }
          race->wake.notify();
        },
        asio::detached);
  }
  while (!race->winner && race->running > 0) co_await race->wake.wait();
  if (race->winner) co_return std::move(*race->winner);
  // Reached only when every exchange ended without a winner. Each of them stored its error, so
  // last_error is set.
  co_return base::fail(std::move(*race->last_error));
}

asio::awaitable<base::Result<Answer>> Resolver::State::query(std::shared_ptr<State> self, std::string name,
                                                             RecordType type) {
  auto key = cache_key(name, type);
  // A hit comes before the checks below, so cached names still resolve with no name server
  // configured or with too many lookups waiting.
  if (auto hit = cache_get(key)) co_return std::move(*hit);
  if (config.name_servers.empty())
    co_return base::fail(error(Errc::server_failure, fmt::format("no name server to ask for {}", name)));
  if (in_flight >= config.max_lookups)
    co_return base::fail(error(Errc::busy, fmt::format("{} DNS lookups are already waiting", in_flight)));
  ++in_flight;
  struct Release {
    State& s;
    // Gives the slot back on every way out, including when the coroutine is destroyed while
    // suspended.
    ~Release() { --s.in_flight; }
  } release{*this};

  Message question;
  // One random id serves every server and attempt of this lookup; answers() compares it with the
  // id of each message received.
  randombytes_buf(&question.id, sizeof question.id);
  question.flags = kFlagRecursionDesired;
  question.questions.push_back({name, static_cast<uint16_t>(type), kClassIn});
  std::optional<base::Error> last;
  for (unsigned attempt = 0; attempt < std::max(config.attempts, 1u); ++attempt) {
    size_t first = next_server;
    // Advanced before the round suspends, so a lookup starting meanwhile begins further along.
    // With 4 servers and 2 concurrent requests, the rounds start at 0, 2, 0 and so on. The modulo
    // relies on the empty list having been refused above.
    next_server = (next_server + std::max<size_t>(config.concurrent_requests, 1)) % config.name_servers.size();
    auto r = co_await ask_round(self, question, first);
    if (!r) {
      kLog.debug("{} {}: attempt {} failed: {}", name, type_name(type), attempt + 1, r.error().to_string());
      last = std::move(r.error());
      continue;
    }
    // A name error is a definite answer, so it ends the lookup instead of using another attempt.
    // It is not cached.
    if (rcode(r->flags) == kRcodeNameError) co_return base::fail(error(Errc::not_found, fmt::format("no such name: {}", name)));
    auto answer = take_answer(*r, name, type);
    // Only found records are cached; a reply without the asked type ends the lookup as not_found,
    // and the next lookup asks again.
    if (answer) cache_put(key, *answer);
    co_return answer;
  }
  // At least one attempt ran and failed, so `last` is set. Its kind is kept so that lookup_ip can
  // tell a missing record from a timeout or a server failure.
  auto kind = last->kind();
  co_return base::fail(error(kind, fmt::format("no answer for {} {}", name, type_name(type)), std::move(*last)));
}

Resolver::Resolver(std::shared_ptr<State> state) : state_(std::move(state)) {}
Resolver::~Resolver() = default;

std::shared_ptr<Resolver> Resolver::create(asio::any_io_executor ex, ResolverConfig config) {
  auto state = std::make_shared<State>(std::move(ex), std::move(config));
  // Reads the file synchronously on the caller's thread, before the resolver is handed out.
  state->hosts = read_hosts_file(state->config.hosts_file);
  return std::make_shared<Resolver>(std::move(state));
}

// Includes entries that have expired but have not been asked for since.
size_t Resolver::cached() const { return state_->cache.size(); }
const ResolverConfig& Resolver::config() const { return state_->config; }

asio::awaitable<base::Result<std::vector<address>>> Resolver::lookup_ip(std::string host, IpFamily family) {
  auto s = state_;
  auto none = [&] {
    std::string_view kind = family == IpFamily::v4 ? "IPv4 " : family == IpFamily::v6 ? "IPv6 " : "";
    return base::fail(error(Errc::not_found, fmt::format("host {} has no {}address", host, kind)));
  };
  boost::system::error_code ec;
  // Literals have to be caught before the name check: an IPv6 address contains ':' and would be
  // refused, while a dotted IPv4 address would pass as a name and be sent to the servers.
  if (auto literal = asio::ip::make_address(host, ec); !ec) {
    if (!family_matches(literal, family)) co_return none();
    co_return std::vector<address>{literal};
  }
  if (!valid_name(host)) co_return base::fail(error(Errc::invalid_name, fmt::format("not a host name: {:?}", host)));
  auto name = lower(host);
  std::vector<address> out;
  auto take = [&](const std::vector<address>& list) {
    for (const auto& a : list)
      if (family_matches(a, family) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  // A name in the hosts file is decided there. If it is listed with IPv4 addresses only, a lookup
  // for IPv6 fails with not_found and does not go on to DNS.
  if (auto it = s->hosts.find(name); it != s->hosts.end()) {
    take(it->second);
    if (out.empty()) co_return none();
    co_return out;
  }
  // RFC 6761 6.3: localhost and the names below it are loopback, never asked.
  if (under(name, "localhost")) {
    take({asio::ip::address_v6::loopback(), asio::ip::address_v4::loopback()});
    co_return out;
  }
  if (under(name, "invalid")) co_return base::fail(error(Errc::not_found, fmt::format("no such name: {}", host)));

  std::vector<RecordType> types;
  // The types are asked one after the other, AAAA first, so IPv6 addresses come first in the
  // result.
  if (family != IpFamily::v4) types.push_back(RecordType::AAAA);
  if (family != IpFamily::v6) types.push_back(RecordType::A);
  std::optional<base::Error> failure;
  for (auto type : types) {
    auto r = co_await s->query(s, name, type);
    if (!r) {
      // A name with only one family of records is no failure for /dns.
      if (!failure || failure->kind() == Errc::not_found) failure = std::move(r.error());
      continue;
    }
    for (const auto& rec : r->records) {
      if (const auto* v4 = std::get_if<std::array<uint8_t, 4>>(&rec.data))
        take({asio::ip::address_v4(*v4)});
      else if (const auto* v6 = std::get_if<std::array<uint8_t, 16>>(&rec.data))
        take({asio::ip::address_v6(*v6)});
    }
  }
  // One family that resolved is enough, even if the other query failed. With no address at all, a
  // timeout for AAAA followed by not_found for A is reported as the timeout, since the name may
  // well have addresses.
  if (!out.empty()) co_return out;
  if (failure && failure->kind() != Errc::not_found) co_return base::fail(std::move(*failure));
  co_return none();
}

asio::awaitable<base::Result<std::vector<std::string>>> Resolver::lookup_txt(std::string name) {
  auto s = state_;
  if (!valid_name(name)) co_return base::fail(error(Errc::invalid_name, fmt::format("not a DNS name: {:?}", name)));
  auto key = lower(name);
  // These zones are answered here without a query. The hosts file plays no part, as it holds
  // addresses only.
  if (under(key, "invalid") || under(key, "localhost"))
    co_return base::fail(error(Errc::not_found, fmt::format("no such name: {}", name)));
  auto r = co_await s->query(s, key, RecordType::TXT);
  if (!r) co_return std::unexpected(std::move(r.error()));
  std::vector<std::string> out;
  for (const auto& rec : r->records) {
    std::string joined;
    // One TXT record may carry its text in several strings, so "ab" and "cd" become "abcd".
    // Separate records stay separate entries in the result.
    for (const auto& part : std::get<std::vector<std::string>>(rec.data)) joined += part;
    out.push_back(std::move(joined));
  }
  co_return out;
}

}  // namespace p2p::dns
