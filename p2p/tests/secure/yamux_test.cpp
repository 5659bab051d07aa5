#include "p2p/yamux.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include <boost/asio/detached.hpp>

#include "async_test.hpp"
#include "base/hex.hpp"
#include "p2p/error.hpp"
#include "p2p/testing/pipe.hpp"

namespace p2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::run_async;
using yamux::FrameHeader;
using yamux::FrameType;

asio::awaitable<base::Bytes> read_to_end(Stream& s) {
  base::Bytes got;
  std::array<uint8_t, 7000> buf;
  while (true) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  co_return got;
}

base::Bytes pattern(size_t n, uint8_t seed) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

TEST(YamuxHeader, RoundTripsAndRefusesBadHeaders) {
  FrameHeader h{FrameType::window_update, yamux::kSyn | yamux::kAck, 7, 0x01020304};
  auto b = yamux::encode_header(h);
  EXPECT_EQ(base::to_hex(b), "000100030000000701020304");
  EXPECT_EQ(*yamux::decode_header(b), h);
  struct Case {
    const char* name;
    const char* hex;
  };
  const Case bad[] = {
      {"version 1", "010000000000000100000000"},
      {"type 4", "000400000000000100000000"},
      {"unknown flag", "000000100000000100000000"},
      {"ping on a stream", "000200010000000100000000"},
      {"data on stream 0", "000000000000000000000000"},
  };
  for (const auto& c : bad) {
    auto bytes = *base::from_hex(c.hex);
    EXPECT_FALSE(yamux::decode_header(std::span<const uint8_t, 12>(bytes.data(), 12))) << c.name;
  }
}

struct Pair {
  YamuxSession client;
  YamuxSession server;
};

Pair make_sessions(const asio::any_io_executor& ex, YamuxConfig cfg = {}) {
  auto [a, b] = testing::make_pipe(ex);
  return {YamuxSession::start(ex, std::move(a), YamuxRole::client, cfg),
          YamuxSession::start(ex, std::move(b), YamuxRole::server, cfg)};
}

TEST(Yamux, LargeTransferBothWaysPastTheWindow) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = make_sessions(ex);
    auto out = co_await p.client.open_stream();
    CO_ASSERT_OK(out);
    auto in = co_await p.server.accept_stream();
    CO_ASSERT_OK(in);
    // Far more than the 256 KiB window: only window updates let it through.
    auto up = pattern(3 * 1024 * 1024 + 17, 1);
    auto down = pattern(1024 * 1024 + 5, 2);
    auto send = [](Stream& s, const base::Bytes& data) -> asio::awaitable<bool> {
      bool ok = static_cast<bool>(co_await s.write_all(data));
      ok = ok && static_cast<bool>(co_await s.close_write());
      co_return ok;
    };
    auto res = co_await (send(**out, up) && read_to_end(**in) && send(**in, down) && read_to_end(**out));
    EXPECT_TRUE(std::get<0>(res));
    EXPECT_EQ(std::get<1>(res), up);
    EXPECT_TRUE(std::get<2>(res));
    EXPECT_EQ(std::get<3>(res), down);
    co_await p.client.close(std::chrono::milliseconds(500));
  });
}

TEST(Yamux, ManyConcurrentStreams) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = make_sessions(ex);
    constexpr int kStreams = 200;
    int echoed = 0;
    // Server: echo every stream.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      while (true) {
        auto in = co_await p.server.accept_stream();
        if (!in) co_return;
        asio::co_spawn(ex, [s = std::shared_ptr<Stream>(std::move(*in)), &echoed]() -> asio::awaitable<void> {
          auto data = co_await read_to_end(*s);
          co_await s->write_all(data);
          co_await s->close_write();
          ++echoed;
        }, asio::detached);
      }
    }, asio::detached);
    int good = 0;
    int finished = 0;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        auto s = co_await p.client.open_stream();
        if (s) {
          auto data = pattern(20'000 + static_cast<size_t>(i), static_cast<uint8_t>(i));
          co_await (*s)->write_all(data);
          co_await (*s)->close_write();
          if (co_await read_to_end(**s) == data) ++good;
        }
        ++finished;
      }, asio::detached);
    }
    while (finished < kStreams) co_await testing::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(good, kStreams);
    EXPECT_EQ(echoed, kStreams);
    EXPECT_EQ(p.client.stream_count(), 0u);
    co_await p.client.close(std::chrono::milliseconds(500));
  });
}

TEST(Yamux, ResetReachesTheRemoteAndCloseEndsEverything) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = make_sessions(ex);
    auto out = co_await p.client.open_stream();
    CO_ASSERT_OK(out);
    co_await (*out)->write_all(pattern(10, 0));
    auto in = co_await p.server.accept_stream();
    CO_ASSERT_OK(in);
    (*out)->reset();
    std::array<uint8_t, 100> buf;
    auto first = co_await (*in)->read_some(buf);  // what arrived before the reset
    EXPECT_TRUE(first.has_value());
    auto after = co_await (*in)->read_some(buf);
    EXPECT_FALSE(after.has_value());

    auto second = co_await p.server.open_stream();
    CO_ASSERT_OK(second);
    auto accepted = co_await p.client.accept_stream();
    CO_ASSERT_OK(accepted);
    co_await p.client.close(std::chrono::milliseconds(500));
    EXPECT_FALSE(p.client.is_open());
    EXPECT_FALSE(co_await (*accepted)->read_some(buf));
    // The server sees the GoAway and the end of the connection.
    auto none = co_await p.server.accept_stream();
    EXPECT_FALSE(none.has_value());
    EXPECT_FALSE(co_await (*second)->read_some(buf));
  });
}

TEST(Yamux, ResettingAStreamEndsAWriteStuckOnADeadConnection) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = testing::make_pipe(ex, 1024);  // b never reads
    // Less room for queued frames than the write and the window hold, so the
    // write waits for the connection.
    YamuxConfig cfg;
    cfg.max_unwritten_bytes = 64 * 1024;
    auto session = YamuxSession::start(ex, std::move(a), YamuxRole::client, cfg);
    auto s = co_await session.open_stream();
    CO_ASSERT_OK(s);
    auto* stream = s->get();
    asio::co_spawn(ex, [stream]() -> asio::awaitable<void> {
      co_await testing::sleep_for(std::chrono::milliseconds(50));
      stream->reset();  // what a handler's timeout does
    }, asio::detached);
    auto st = co_await stream->write_all(pattern(200'000, 9));
    EXPECT_FALSE(st.has_value());
    session.abort();
  });
}

TEST(YamuxMisbehaving, APeerThatPingsWithoutReadingIsCutOff) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = testing::make_pipe(ex, 1024);
    auto session = YamuxSession::start(ex, std::move(a), YamuxRole::server);
    // Each ping makes us queue a pong the peer never reads: the queue is
    // bounded, so the connection goes instead of our memory.
    base::Bytes pings;
    for (uint32_t i = 0; i < 20'000; ++i) {
      auto h = yamux::encode_header({FrameType::ping, yamux::kSyn, 0, i});
      pings.insert(pings.end(), h.begin(), h.end());
    }
    auto st = co_await b->write_all(pings);
    EXPECT_FALSE(st.has_value());
    EXPECT_FALSE(session.is_open());
  });
}

// The remote is played by hand over a raw pipe end.
struct RawPeer {
  std::unique_ptr<Stream> wire;
  asio::awaitable<base::Status> send(FrameHeader h, base::ByteView payload = {}) {
    auto head = yamux::encode_header(h);
    base::Bytes b(head.begin(), head.end());
    b.insert(b.end(), payload.begin(), payload.end());
    co_return co_await wire->write_all(b);
  }
  // Next frame the session sends, skipping data payloads.
  asio::awaitable<std::optional<FrameHeader>> next() {
    std::array<uint8_t, 12> head;
    if (!co_await read_exact(*wire, head)) co_return std::nullopt;
    auto h = yamux::decode_header(head);
    if (!h) co_return std::nullopt;
    if (h->type == FrameType::data && h->length > 0) {
      base::Bytes body(h->length);
      if (!co_await read_exact(*wire, body)) co_return std::nullopt;
    }
    co_return *h;
  }
  // Reads frames until a GoAway; returns its code.
  asio::awaitable<std::optional<uint32_t>> go_away() {
    while (auto h = co_await next()) {
      if (h->type == FrameType::go_away) co_return h->length;
    }
    co_return std::nullopt;
  }
};

struct Harness {
  YamuxSession session;
  RawPeer peer;
};

Harness make_harness(const asio::any_io_executor& ex, YamuxConfig cfg = {}) {
  auto [a, b] = testing::make_pipe(ex, 4 * 1024 * 1024);
  return {YamuxSession::start(ex, std::move(a), YamuxRole::server, cfg), RawPeer{std::move(b)}};
}

// We close a connection whose remote does not read (the keep-alive found
// it idle) while it still opens streams: the session drains what comes
// until its linger ends, but takes no stream from it. A stream taken then
// was never reset by the close, and its handler's second write, with the
// queue of the stuck connection full, looped without waiting and held the
// thread of every connection.
TEST(Yamux, AClosingSessionTakesNoStreamFromARemoteThatDoesNotRead) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = testing::make_pipe(ex, 1024);  // our writes stop after 1 KiB
    YamuxConfig cfg;
    cfg.max_unwritten_bytes = 64 * 1024;
    auto session = YamuxSession::start(ex, std::move(a), YamuxRole::server, cfg);
    RawPeer peer{std::move(b)};
    co_await peer.send({FrameType::data, yamux::kSyn, 1, 10}, pattern(10, 1));
    auto first = co_await session.accept_stream();
    CO_ASSERT_OK(first);
    // An answer larger than the queue's bound: its write waits for room.
    std::optional<base::Status> answered;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { answered = co_await (*first)->write_all(pattern(200'000, 2)); },
                   asio::detached);
    // The connection's accept loop waits for the next stream.
    std::optional<base::Result<std::unique_ptr<Stream>>> late;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { late = co_await session.accept_stream(); }, asio::detached);
    co_await testing::sleep_for(std::chrono::milliseconds(20));
    CO_ASSERT_TRUE(!answered && !late);
    // The remote opens another stream, as a stuck attacker does every few
    // seconds, just as we close the connection.
    co_await peer.send({FrameType::data, yamux::kSyn, 3, 10}, pattern(10, 3));
    bool closed = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await session.close(std::chrono::milliseconds(500));
      closed = true;
    }, asio::detached);
    co_await testing::sleep_for(std::chrono::milliseconds(20));
    CO_ASSERT_TRUE(answered.has_value() && late.has_value());
    EXPECT_FALSE(answered->has_value()) << "the waiting write ends with the session";
    EXPECT_FALSE(late->has_value()) << "a closing session hands out a new stream";
    if (late->has_value()) {
      (**late)->reset();
      CO_ASSERT_TRUE(false);
    }
    CO_ASSERT_TRUE(!(co_await (*first)->write_all(pattern(10, 4))).has_value());
    // The close ends with its linger, and what was queued for the remote or
    // sent by it goes.
    for (int i = 0; i < 100 && !closed; ++i) co_await testing::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(closed);
    EXPECT_EQ(session.buffered_bytes(), 0u);
  });
}

TEST(YamuxMisbehaving, DataPastTheWindowCutsThePeerOff) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto h = make_harness(ex);
    auto chunk = pattern(16 * 1024, 3);
    co_await h.peer.send({FrameType::window_update, yamux::kSyn, 1, 0});
    for (int i = 0; i < 16; ++i) co_await h.peer.send({FrameType::data, 0, 1, 16 * 1024}, chunk);  // exactly 256 KiB
    co_await h.peer.send({FrameType::data, 0, 1, 1}, std::span(chunk).first(1));  // one byte too many
    auto code = co_await h.peer.go_away();
    EXPECT_EQ(code, yamux::kGoAwayProtocolError);
    EXPECT_FALSE(h.session.is_open());
    EXPECT_EQ(h.session.close_reason()->kind(), p2p::Errc::protocol);
  });
}

TEST(YamuxMisbehaving, TooManyStreamsCutsThePeerOff) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    YamuxConfig cfg;
    auto h = make_harness(ex, cfg);
    // We accept as they come, so the backlog stays empty and only the stream count matters.
    std::vector<std::unique_ptr<Stream>> held;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      while (auto s = co_await h.session.accept_stream()) held.push_back(std::move(*s));
    }, asio::detached);
    // A well-behaved opener: never more than the backlog unacknowledged.
    size_t acked = 0;
    for (uint32_t i = 0; i < cfg.max_streams; ++i) {
      while (i - acked >= cfg.max_ack_backlog) {
        auto f = co_await h.peer.next();
        CO_ASSERT_TRUE(f.has_value());
        if (f->flags & yamux::kAck) ++acked;
      }
      co_await h.peer.send({FrameType::window_update, yamux::kSyn, 1 + 2 * i, 0});
    }
    co_await testing::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(h.session.is_open());
    EXPECT_EQ(h.session.stream_count(), cfg.max_streams);
    co_await h.peer.send({FrameType::window_update, yamux::kSyn, 1 + 2 * static_cast<uint32_t>(cfg.max_streams), 0});
    auto code = co_await h.peer.go_away();
    EXPECT_EQ(code, yamux::kGoAwayProtocolError);
    EXPECT_FALSE(h.session.is_open());
  });
}

TEST(YamuxMisbehaving, StreamsPastTheAckBacklogAreReset) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    YamuxConfig cfg;
    auto h = make_harness(ex, cfg);
    uint32_t extra = 1 + 2 * static_cast<uint32_t>(cfg.max_ack_backlog);
    for (uint32_t i = 0; i <= cfg.max_ack_backlog; ++i) {
      co_await h.peer.send({FrameType::window_update, yamux::kSyn, 1 + 2 * i, 0});
    }
    auto f = co_await h.peer.next();
    CO_ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->stream_id, extra);
    EXPECT_EQ(f->flags, yamux::kRst);
    EXPECT_TRUE(h.session.is_open());
    EXPECT_EQ(h.session.stream_count(), cfg.max_ack_backlog);
    // Accepting acknowledges.
    auto s = co_await h.session.accept_stream();
    CO_ASSERT_OK(s);
    auto ack = co_await h.peer.next();
    CO_ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->stream_id, 1u);
    EXPECT_EQ(ack->flags, yamux::kAck);
  });
}

TEST(YamuxMisbehaving, ProtocolViolationsTable) {
  struct Case {
    const char* name;
    std::vector<FrameHeader> frames;
  };
  const Case cases[] = {
      {"stream of our id range", {{FrameType::window_update, yamux::kSyn, 2, 0}}},
      {"SYN twice", {{FrameType::window_update, yamux::kSyn, 1, 0}, {FrameType::window_update, yamux::kSyn, 1, 0}}},
      {"huge frame for an unknown stream", {{FrameType::data, 0, 99, 0x7fffffff}}},
      {"data after FIN", {{FrameType::data, yamux::kSyn | yamux::kFin, 1, 0}, {FrameType::data, 0, 1, 1}}},
  };
  for (const auto& c : cases) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto h = make_harness(ex);
      for (const auto& f : c.frames) {
        base::Bytes body(f.type == FrameType::data && f.length < 1000 ? f.length : 0);
        co_await h.peer.send(f, body);
      }
      auto code = co_await h.peer.go_away();
      EXPECT_EQ(code, yamux::kGoAwayProtocolError) << c.name;
    });
  }
}

// A bulk write returns once its frames are queued, and the writer takes one
// frame of each stream in turn: a small message written after a bulk one
// does not wait behind all of it, and a local reset follows the stream's
// queued data on the wire rather than overtaking it.
TEST(Yamux, StreamsTakeTurnsAndAResetFollowsItsData) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto h = make_harness(ex);
    auto bulk = co_await h.session.open_stream();
    auto small = co_await h.session.open_stream();
    CO_ASSERT_OK(bulk);
    CO_ASSERT_OK(small);
    // Nobody reads the wire yet: both writes return all the same.
    CO_ASSERT_OK(co_await (*bulk)->write_all(pattern(yamux::kInitialWindow, 1)));
    CO_ASSERT_OK(co_await (*small)->write_all(pattern(100, 2)));
    (*bulk)->reset();
    uint32_t bulk_id = 0, small_id = 0;
    std::vector<FrameHeader> data;
    std::optional<size_t> reset_at;
    while (!reset_at) {
      auto f = co_await h.peer.next();
      CO_ASSERT_TRUE(f.has_value());
      if (f->flags & yamux::kSyn) (bulk_id == 0 ? bulk_id : small_id) = f->stream_id;
      if (f->type == FrameType::data && f->length > 0) data.push_back(*f);
      if ((f->flags & yamux::kRst) && f->stream_id == bulk_id) reset_at = data.size();
    }
    size_t bulk_bytes = 0;
    std::optional<size_t> small_at;
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i].stream_id == small_id) small_at = i;
      if (data[i].stream_id == bulk_id) bulk_bytes += data[i].length;
    }
    CO_ASSERT_TRUE(small_at.has_value());
    EXPECT_LE(*small_at, 1u);  // behind one bulk frame at most
    EXPECT_EQ(bulk_bytes, yamux::kInitialWindow);  // every byte queued before the reset went out first
    h.session.abort();
  });
}

// However the remote cuts a stream's data (a byte a frame, a frame whose
// body comes in pieces with pauses between them) and however the reader
// takes it (buffers smaller than a frame, larger than everything sent),
// the bytes come out whole and in order, and the window follows them.
TEST(Yamux, DataArrivesInOrderHoweverItIsCut) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto h = make_harness(ex);
    co_await h.peer.send({FrameType::window_update, yamux::kSyn, 1, 0});
    auto in = co_await h.session.accept_stream();
    CO_ASSERT_OK(in);
    auto data = pattern(150'000, 5);
    base::Bytes got;
    bool ended = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      const size_t sizes[] = {7, 1, 65536, 300, 4096, 200'000};
      base::Bytes buf(200'000);
      for (size_t i = 0;; ++i) {
        auto n = co_await (*in)->read_some(std::span(buf).first(sizes[i % std::size(sizes)]));
        if (!n || *n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        if (i % 5 == 0) co_await testing::sleep_for(std::chrono::milliseconds(1));  // let some pile up
      }
      ended = true;
    }, asio::detached);
    size_t at = 0;
    auto next = [&](size_t n) { return std::span<const uint8_t>(data).subspan(at, n); };
    for (int i = 0; i < 3000; ++i, ++at) co_await h.peer.send({FrameType::data, 0, 1, 1}, next(1));
    // One large frame: its header, then its body in pieces as they come.
    constexpr size_t kLarge = 100'000;
    co_await h.peer.send({FrameType::data, 0, 1, static_cast<uint32_t>(kLarge)});
    for (size_t piece : {size_t{1}, size_t{11}, size_t{5000}, size_t{40'000}, size_t{54'988}}) {
      CO_ASSERT_OK(co_await h.peer.wire->write_all(next(piece)));
      at += piece;
      co_await testing::sleep_for(std::chrono::milliseconds(2));
    }
    // Frames of various sizes.
    while (at < data.size()) {
      size_t n = std::min(data.size() - at, 1 + (at * 7919) % 9000);
      co_await h.peer.send({FrameType::data, 0, 1, static_cast<uint32_t>(n)}, next(n));
      at += n;
    }
    // What was read is granted back, in updates of half the window or more.
    uint64_t granted = 0;
    while (granted < yamux::kInitialWindow / 2) {
      auto f = co_await h.peer.next();
      CO_ASSERT_TRUE(f.has_value());
      if (f->type == FrameType::window_update && f->stream_id == 1) granted += f->length;
    }
    co_await h.peer.send({FrameType::data, yamux::kFin, 1, 0});
    while (!ended) co_await testing::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(h.session.is_open());
    h.session.abort();
  });
}

TEST(Yamux, AnswersPingsAndHonoursGoAway) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto h = make_harness(ex);
    co_await h.peer.send({FrameType::ping, yamux::kSyn, 0, 0xdeadbeef});
    auto pong = co_await h.peer.next();
    CO_ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->type, FrameType::ping);
    EXPECT_EQ(pong->flags, yamux::kAck);
    EXPECT_EQ(pong->length, 0xdeadbeefu);
    co_await h.peer.send({FrameType::go_away, 0, 0, yamux::kGoAwayNormal});
    EXPECT_FALSE(co_await h.session.accept_stream());
    EXPECT_FALSE(co_await h.session.open_stream());
  });
}

TEST(Yamux, GrowsTheWindowForABulkStreamWithinBounds) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto h = make_harness(ex);
    co_await h.peer.send({FrameType::window_update, yamux::kSyn, 1, 0});
    auto in = co_await h.session.accept_stream();
    CO_ASSERT_OK(in);
    auto ack = co_await h.peer.next();
    CO_ASSERT_TRUE(ack.has_value());
    // Send whatever the window allows, as fast as it is granted.
    uint64_t window = yamux::kInitialWindow, largest_update = 0, sent = 0;
    auto chunk = pattern(16 * 1024, 4);
    bool reading = true, reader_done = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      std::array<uint8_t, 65536> buf;
      while (reading) {
        auto n = co_await (*in)->read_some(buf);
        if (!n || *n == 0) break;
      }
      reader_done = true;
    }, asio::detached);
    while (sent < 64ull * 1024 * 1024) {
      while (window >= chunk.size()) {
        co_await h.peer.send({FrameType::data, 0, 1, static_cast<uint32_t>(chunk.size())}, chunk);
        window -= chunk.size();
        sent += chunk.size();
      }
      auto f = co_await h.peer.next();
      CO_ASSERT_TRUE(f.has_value());
      if (f->type == FrameType::window_update) {
        window += f->length;
        largest_update = std::max<uint64_t>(largest_update, f->length);
      }
    }
    EXPECT_TRUE(h.session.is_open());
    EXPECT_GT(largest_update, uint64_t{yamux::kInitialWindow});
    EXPECT_LE(window, uint64_t{YamuxConfig{}.max_stream_window});
    reading = false;
    h.session.abort();
    // The reader learns of the end before the stream it reads goes.
    co_await testing::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(reader_done);
  });
}

// A connection whose writer is stuck (the remote sends but never reads):
// a stream reset by the application or dropped lets go of what it received
// at once; one reset by the remote once that is read; and everything goes
// when the connection ends.
TEST(YamuxBuffers, AResetStreamLetsGoOfItsBuffersAtOnce) {
  enum class How { reset, drop, remote_reset, connection_aborted };
  for (How how : {How::reset, How::drop, How::remote_reset, How::connection_aborted}) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [a, b] = testing::make_pipe(ex, 1024);  // our writes stop after 1 KiB
      auto budget = std::make_shared<YamuxBufferBudget>(64 * 1024 * 1024, 1024 * 1024);
      YamuxConfig cfg;
      cfg.budget = budget;
      auto session = YamuxSession::start(ex, std::move(a), YamuxRole::server, cfg);
      RawPeer peer{std::move(b)};
      constexpr uint32_t kSent = 250 * 1024;
      co_await peer.send({FrameType::window_update, yamux::kSyn, 1, 0});
      co_await peer.send({FrameType::data, 0, 1, kSent}, pattern(kSent, 5));
      auto in = co_await session.accept_stream();
      CO_ASSERT_OK(in);
      // The writer takes the first frame and is stuck with it; the rest
      // queues behind.
      CO_ASSERT_OK(co_await (*in)->write_all(pattern(16 * 1024, 6)));
      co_await testing::sleep_for(std::chrono::milliseconds(20));
      CO_ASSERT_OK(co_await (*in)->write_all(pattern(200'000, 7)));
      co_await testing::sleep_for(std::chrono::milliseconds(20));
      EXPECT_GE(session.buffered_bytes(), kSent + 200'000u);
      EXPECT_EQ(budget->held(), session.buffered_bytes());
      switch (how) {
        case How::reset: (*in)->reset(); break;
        case How::drop: in->reset(); break;
        case How::remote_reset: {
          // What the remote sent before its reset is still read, once.
          co_await peer.send({FrameType::window_update, yamux::kRst, 1, 0});
          co_await testing::sleep_for(std::chrono::milliseconds(20));
          auto got = co_await read_to_end(**in);
          EXPECT_EQ(got, pattern(kSent, 5));
          break;
        }
        case How::connection_aborted: session.abort(); break;
      }
      // The data received is gone; frames queued go out before the RST of
      // a local reset, should the connection move again (the remote's
      // reset and the end of the connection drop them too).
      size_t queued = how == How::reset || how == How::drop ? 216'384 + 15 * 12 : 16 * 1024 + 12;
      EXPECT_LE(session.buffered_bytes(), queued) << static_cast<int>(how);
      EXPECT_EQ(budget->held(), session.buffered_bytes()) << static_cast<int>(how);
      session.abort();
      EXPECT_EQ(budget->held(), 0u);
    });
  }
}

// A remote may fill every window it is granted and never see its data read:
// the connection then holds at most its bound, the streams holding the most
// are reset (the connection is kept, no rule was broken), and a stream
// opened after them is served as ever.
TEST(YamuxBuffers, AConnectionHoldsAtMostItsBound) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    YamuxConfig cfg;
    cfg.max_buffered_bytes = 2 * 1024 * 1024;
    auto h = make_harness(ex, cfg);
    constexpr uint32_t kSent = 250 * 1024;
    std::vector<std::unique_ptr<Stream>> held;  // accepted and never read
    for (uint32_t i = 0; i < 32; ++i) {
      co_await h.peer.send({FrameType::window_update, yamux::kSyn, 1 + 2 * i, 0});
      co_await h.peer.send({FrameType::data, 0, 1 + 2 * i, kSent}, pattern(kSent, static_cast<uint8_t>(i)));
      auto in = co_await h.session.accept_stream();
      CO_ASSERT_OK(in);
      held.push_back(std::move(*in));
      EXPECT_LE(h.session.buffered_bytes(), cfg.max_buffered_bytes) << i;
    }
    EXPECT_TRUE(h.session.is_open());
    EXPECT_GT(h.session.buffered_bytes(), cfg.max_buffered_bytes - 2 * kSent);
    size_t resets = 0;
    while (auto f = co_await h.peer.next()) {
      if (f->flags & yamux::kRst) ++resets;
      if ((f->flags & yamux::kAck) && f->stream_id == 63) break;  // the last one acknowledged
    }
    EXPECT_GE(resets, 32u - cfg.max_buffered_bytes / kSent);
    // A newcomer's message comes through.
    co_await h.peer.send({FrameType::window_update, yamux::kSyn, 101, 0});
    co_await h.peer.send({FrameType::data, yamux::kFin, 101, 1000}, pattern(1000, 9));
    auto fresh = co_await h.session.accept_stream();
    CO_ASSERT_OK(fresh);
    EXPECT_EQ(co_await read_to_end(**fresh), pattern(1000, 9));
    h.session.abort();
  });
}

// Handlers that answer and drop their streams on a connection that never
// reads: their last frames wait for the writer, and the RSTs after them.
// Past the connection's bound those frames go (each RST then as a frame of
// its own), so the streams opened and reset one after another hold no more
// than the bound.
TEST(YamuxBuffers, FramesOfResetStreamsGoWhenAStuckConnectionIsPastItsBound) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = testing::make_pipe(ex, 1024);  // our writes stop after 1 KiB
    YamuxConfig cfg;
    cfg.max_buffered_bytes = 256 * 1024;
    auto session = YamuxSession::start(ex, std::move(a), YamuxRole::server, cfg);
    RawPeer peer{std::move(b)};
    constexpr uint32_t kAnswer = 16 * 1024;
    for (uint32_t i = 0; i < 64; ++i) {
      co_await peer.send({FrameType::data, yamux::kSyn, 1 + 2 * i, 100}, pattern(100, static_cast<uint8_t>(i)));
      auto in = co_await session.accept_stream();
      CO_ASSERT_OK(in);
      CO_ASSERT_OK(co_await (*in)->write_all(pattern(kAnswer, 3)));  // the answer, then the stream is dropped
      co_await testing::sleep_for(std::chrono::milliseconds(1));
      EXPECT_LE(session.buffered_bytes(), cfg.max_buffered_bytes + kAnswer + 100) << i;
    }
    EXPECT_TRUE(session.is_open());
    session.abort();
    EXPECT_EQ(session.buffered_bytes(), 0u);
  });
}

// Sessions sharing the node's budget: a newcomer within its share takes
// data even while another session holds the whole budget; the one over its
// share then resets its own streams until the node is within the limit, and
// the newcomer keeps every byte it was sent.
TEST(YamuxBuffers, AConnectionPastItsShareCannotTakeTheBudgetFromOthers) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto budget = std::make_shared<YamuxBufferBudget>(4 * 1024 * 1024, 512 * 1024);
    YamuxConfig cfg;
    cfg.budget = budget;
    auto greedy = make_harness(ex, cfg);
    auto honest = make_harness(ex, cfg);
    constexpr uint32_t kSent = 250 * 1024;
    std::vector<std::unique_ptr<Stream>> held;
    auto fill = [&](Harness& h, uint32_t id, uint32_t bytes) -> asio::awaitable<void> {
      co_await h.peer.send({FrameType::window_update, yamux::kSyn, id, 0});
      co_await h.peer.send({FrameType::data, 0, id, bytes}, pattern(bytes, static_cast<uint8_t>(id)));
      auto in = co_await h.session.accept_stream();
      if (in) held.push_back(std::move(*in));
    };
    for (uint32_t i = 0; i < 16; ++i) co_await fill(greedy, 1 + 2 * i, kSent);  // just under the limit
    co_await fill(honest, 1, 200 * 1024);
    co_await fill(honest, 3, 200 * 1024);
    EXPECT_GT(budget->held(), budget->limit());
    for (uint32_t i = 16; i < 24; ++i) co_await fill(greedy, 1 + 2 * i, kSent);
    EXPECT_EQ(honest.session.buffered_bytes(), 400u * 1024);
    EXPECT_LE(budget->held(), budget->limit());
    EXPECT_GT(budget->held(), budget->limit() - kSent);
    EXPECT_TRUE(greedy.session.is_open());
    greedy.session.abort();
    honest.session.abort();
  });
}

}  // namespace
}  // namespace p2p
