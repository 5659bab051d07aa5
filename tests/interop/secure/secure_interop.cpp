// Our connection upgrade against a real js-libp2p peer (TCP, Noise, Yamux),
// in both directions: ping round trips and a large echo through one stream.
// Runs inside tests/interop/netns-run; every wait is bounded.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "base/log.hpp"
#include "p2p/keys.hpp"
#include "p2p/multistream.hpp"
#include "p2p/noise.hpp"
#include "p2p/tcp_stream.hpp"
#include "p2p/upgrade.hpp"
#include "secure/async_test.hpp"

namespace p2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

const std::string kEcho = "/pellum/test/echo/1.0.0";
const std::string kPing = "/ipfs/ping/1.0.0";
constexpr size_t kEchoBytes = 8 * 1024 * 1024;

// The js peer as a child process whose stdout lines we collect.
class JsPeer {
 public:
  explicit JsPeer(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::string dir = std::string(PELLUM_SOURCE_DIR) + "/tests/interop";
    std::string node = dir + "/node_modules/.bin/node";
    std::string script = dir + "/secure/peer.mjs";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv{node.data(), script.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(node.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      FILE* f = fdopen(fd, "r");
      char line[4096];
      while (fgets(line, sizeof line, f)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        std::fprintf(stderr, "js: %s\n", s.c_str());
        std::lock_guard lock(mu_);
        lines_.push_back(s);
        cv_.notify_all();
      }
      fclose(f);
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~JsPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_exit();
    }
    if (reader_.joinable()) reader_.join();
  }

  // The first line starting with `prefix`, waiting at most `limit`.
  std::optional<std::string> line_with(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto& l : lines_) {
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  // Exit status, after at most `limit` (then the peer is killed).
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (pid_ <= 0) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

base::Bytes echo_pattern() {
  base::Bytes b(kEchoBytes);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  return b;
}

asio::awaitable<base::Bytes> read_to_end(Stream& s) {
  base::Bytes got;
  std::vector<uint8_t> buf(65536);
  while (true) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return got;
}

// Serves what the js dialer asks of us: ping and echo.
asio::awaitable<void> serve_stream(std::unique_ptr<Stream> s) {
  std::vector<std::string> supported{kPing, kEcho};
  auto proto = co_await multistream::select_inbound(*s, supported);
  if (!proto) co_return;
  if (*proto == kPing) {
    std::array<uint8_t, 32> buf;
    while (co_await read_exact(*s, buf)) {
      if (!co_await s->write_all(buf)) break;
    }
  } else {
    std::vector<uint8_t> buf(65536);
    while (true) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) break;
      if (!co_await s->write_all(std::span(buf).first(*n))) co_return;
    }
    co_await s->close_write();
  }
}

TEST(SecureInterop, WeDialJsPingAndEcho) {
  base::log::init_from_env();
  JsPeer js({"listen"});
  auto line = js.line_with("LISTEN ");
  ASSERT_TRUE(line) << "the js peer did not start";
  std::smatch m;
  std::regex re("LISTEN /ip4/([0-9.]+)/tcp/([0-9]+)/p2p/(\\w+)");
  ASSERT_TRUE(std::regex_match(*line, m, re)) << *line;
  auto peer = PeerId::parse(m[3].str());
  ASSERT_TRUE(peer);
  tcp::endpoint ep(asio::ip::make_address(m[1].str()), static_cast<uint16_t>(std::stoi(m[2].str())));
  auto key = Keypair::generate();
  auto noise = NoiseConfig::create(key);
  ASSERT_TRUE(noise);

  testing::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto sock = co_await TcpStream::connect(ep);
    CO_ASSERT_OK(sock);
    auto conn = co_await upgrade_outbound(std::move(*sock), *noise, *peer);
    CO_ASSERT_OK(conn);
    EXPECT_EQ((*conn)->remote_peer(), *peer);

    auto ps = co_await (*conn)->open_stream();
    CO_ASSERT_OK(ps);
    auto chosen = co_await multistream::select_outbound(**ps, kPing);
    CO_ASSERT_OK(chosen);
    std::mt19937 rng(7);
    for (int round = 0; round < 3; ++round) {
      std::array<uint8_t, 32> out, back;
      for (auto& b : out) b = static_cast<uint8_t>(rng());
      CO_ASSERT_OK(co_await (*ps)->write_all(out));
      CO_ASSERT_OK(co_await read_exact(**ps, back));
      EXPECT_EQ(out, back);
    }
    co_await (*ps)->close_write();

    auto es = co_await (*conn)->open_stream();
    CO_ASSERT_OK(es);
    CO_ASSERT_OK(co_await multistream::select_outbound(**es, kEcho));
    auto data = echo_pattern();
    auto send = [&]() -> asio::awaitable<bool> {
      bool ok = static_cast<bool>(co_await (*es)->write_all(data));
      co_return ok && static_cast<bool>(co_await (*es)->close_write());
    };
    auto [sent, got] = co_await (send() && read_to_end(**es));
    EXPECT_TRUE(sent);
    EXPECT_TRUE(got == data) << "echo returned " << got.size() << " bytes";

    // Many streams at once (js takes up to 32 per protocol and connection).
    constexpr int kStreams = 30;
    int good = 0, finished = 0;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        auto s = co_await (*conn)->open_stream();
        if (s && co_await multistream::select_outbound(**s, kEcho)) {
          base::Bytes msg(40'000 + static_cast<size_t>(i), static_cast<uint8_t>(i));
          auto send = [&]() -> asio::awaitable<bool> {
            bool ok = static_cast<bool>(co_await (*s)->write_all(msg));
            co_return ok && static_cast<bool>(co_await (*s)->close_write());
          };
          auto [ok, back] = co_await (send() && read_to_end(**s));
          if (ok && back == msg) ++good;
        }
        ++finished;
      }, asio::detached);
    }
    while (finished < kStreams) co_await testing::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(good, kStreams);
    co_await (*conn)->close();
  }, std::chrono::seconds(60));
  EXPECT_EQ(js.wait_exit(), 0);
}

TEST(SecureInterop, JsDialsUsPingAndEcho) {
  auto key = Keypair::generate();
  auto noise = NoiseConfig::create(key);
  ASSERT_TRUE(noise);
  std::unique_ptr<JsPeer> js;
  std::thread waiter;
  int js_status = -1;

  testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto addr = fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", acceptor.local_endpoint().port(), noise->local_peer());
    js = std::make_unique<JsPeer>(std::vector<std::string>{"dial", addr});
    bool js_done = false;
    waiter = std::thread([&] {
      js_status = js->wait_exit(std::chrono::seconds(60));
      asio::post(ex, [&] {
        js_done = true;
        acceptor.close();
      });
    });
    std::vector<std::shared_ptr<MuxedConnection>> conns;
    while (!js_done) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      asio::co_spawn(ex, [&, s = std::make_unique<TcpStream>(std::move(socket))]() mutable -> asio::awaitable<void> {
        auto conn = co_await upgrade_inbound(std::move(s), *noise);
        if (!conn) {
          ADD_FAILURE() << conn.error().to_string();
          co_return;
        }
        conns.push_back(*conn);
        while (auto st = co_await (*conn)->accept_stream()) {
          asio::co_spawn(ex, serve_stream(std::move(*st)), asio::detached);
        }
      }, asio::detached);
    }
  }, std::chrono::seconds(90));
  if (waiter.joinable()) waiter.join();
  EXPECT_EQ(js_status, 0);
  ASSERT_TRUE(js);
  EXPECT_TRUE(js->line_with("PING ok", std::chrono::seconds(1)));
  EXPECT_TRUE(js->line_with("ECHO ok", std::chrono::seconds(1)));
  EXPECT_TRUE(js->line_with("STREAMS ok", std::chrono::seconds(1)));
}

}  // namespace
}  // namespace p2p
