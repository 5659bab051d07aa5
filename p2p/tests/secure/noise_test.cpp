#include "p2p/noise.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <numeric>

#include <boost/asio/detached.hpp>

#include "async_test.hpp"
#include "base/hex.hpp"
#include "p2p/error.hpp"
#include "p2p/testing/pipe.hpp"
#include "secure/noise_state.hpp"

namespace p2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::run_async;

// Flips one bit of the n-th byte written through it: a corrupting middlebox.
class TamperStream : public Stream {
 public:
  TamperStream(std::unique_ptr<Stream> inner, size_t at) : inner_(std::move(inner)), at_(at) {}
  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override { return inner_->read_some(buf); }
  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override {
    base::Bytes copy(data.begin(), data.end());
    if (at_ >= written_ && at_ < written_ + copy.size()) copy[at_ - written_] ^= 0x01;
    written_ += copy.size();
    co_return co_await inner_->write_all(copy);
  }
  asio::awaitable<base::Status> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }
  void arm(size_t at) { at_ = written_ + at; }

 private:
  std::unique_ptr<Stream> inner_;
  size_t at_;
  size_t written_ = 0;
};

struct Peer {
  Keypair key = Keypair::generate();
  NoiseConfig config = *NoiseConfig::create(key);
  PeerId id = PeerId::from_public_key(key.public_key());
};

using SessionResult = base::Result<std::unique_ptr<NoiseSession>>;

asio::awaitable<std::pair<SessionResult, SessionResult>> handshake(std::unique_ptr<Stream> a, std::unique_ptr<Stream> b,
                                                                   const Peer& dialer, const Peer& listener,
                                                                   std::optional<PeerId> expected) {
  // A failing side drops its end, which the other sees as a reset.
  auto out = [&]() -> asio::awaitable<SessionResult> {
    co_return co_await noise_handshake_outbound(std::move(a), dialer.config, expected);
  };
  auto in = [&]() -> asio::awaitable<SessionResult> {
    co_return co_await noise_handshake_inbound(std::move(b), listener.config);
  };
  auto [o, i] = co_await (out() && in());
  co_return std::pair{std::move(o), std::move(i)};
}

TEST(Noise, HandshakeAuthenticatesBothSides) {
  Peer dialer, listener;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = testing::make_pipe(ex);
    auto [out, in] = co_await handshake(std::move(a), std::move(b), dialer, listener, listener.id);
    CO_ASSERT_OK(out);
    CO_ASSERT_OK(in);
    EXPECT_EQ((*out)->remote_peer(), listener.id);
    EXPECT_EQ((*in)->remote_peer(), dialer.id);
    EXPECT_EQ((*in)->remote_public_key(), dialer.key.public_key());

    // Both directions, more than one transport message each way.
    base::Bytes big(200'000);
    std::iota(big.begin(), big.end(), uint8_t{7});
    auto send = [&]() -> asio::awaitable<base::Status> {
      auto st = co_await (*out)->write_all(big);
      if (st) st = co_await (*out)->close_write();
      co_return st;
    };
    auto receive = [&]() -> asio::awaitable<base::Bytes> {
      base::Bytes got;
      std::array<uint8_t, 5000> buf;
      while (true) {
        auto n = co_await (*in)->read_some(buf);
        if (!n || *n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
      co_return got;
    };
    auto [st, got] = co_await (send() && receive());
    EXPECT_TRUE(st);
    EXPECT_EQ(got, big);
  });
}

TEST(Noise, WrongExpectedPeerFailsTheDial) {
  Peer dialer, listener, other;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = testing::make_pipe(ex);
    auto [out, in] = co_await handshake(std::move(a), std::move(b), dialer, listener, other.id);
    CO_ASSERT_TRUE(!out.has_value());
    EXPECT_EQ(out.error().root_kind(), p2p::Errc::peer_mismatch);
    EXPECT_FALSE(in.has_value());  // the dialer never sent its identity
  });
}

TEST(Noise, TamperedByteAnywhereFailsTheHandshake) {
  Peer dialer, listener;
  // Message 1 is 2+32 bytes, message 3 about 2+48+16+payload.
  // (Length prefixes are left alone: a longer length only stalls, which the
  // upgrade deadline handles.)
  for (size_t at : {5u, 33u, 40u, 60u, 100u, 150u}) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [a, b] = testing::make_pipe(ex);
      auto tampered = std::make_unique<TamperStream>(std::move(a), at);
      auto [out, in] = co_await handshake(std::move(tampered), std::move(b), dialer, listener, std::nullopt);
      EXPECT_FALSE(out.has_value() && in.has_value()) << "byte " << at;
    });
  }
}

TEST(Noise, TamperedTransportMessageIsRefused) {
  Peer dialer, listener;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = testing::make_pipe(ex);
    auto tamper = std::make_unique<TamperStream>(std::move(a), SIZE_MAX);
    auto* t = tamper.get();
    auto [out, in] = co_await handshake(std::move(tamper), std::move(b), dialer, listener, std::nullopt);
    CO_ASSERT_OK(out);
    CO_ASSERT_OK(in);
    t->arm(10);
    base::Bytes msg(100, 0x42);
    EXPECT_TRUE(co_await (*out)->write_all(msg));
    std::array<uint8_t, 100> buf;
    auto n = co_await (*in)->read_some(buf);
    CO_ASSERT_TRUE(!n.has_value());
    EXPECT_EQ(n.error().kind(), p2p::Errc::invalid_signature);
  });
}

// Writes of very different sizes in turn: the session's buffers grow and are
// reused without clearing, and no byte of an earlier, larger message may show
// through in a later, smaller one.
TEST(Noise, MessagesOfChangingSizesArriveIntact) {
  Peer dialer, listener;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = testing::make_pipe(ex, 1 << 20);
    auto [out, in] = co_await handshake(std::move(a), std::move(b), dialer, listener, std::nullopt);
    CO_ASSERT_OK(out);
    CO_ASSERT_OK(in);
    const size_t max = NoiseSession::kMaxPlaintext;
    for (size_t size : {size_t{60000}, size_t{1}, max, size_t{7}, 3 * max + 5, size_t{300}, 5 * max}) {
      base::Bytes msg(size);
      for (size_t i = 0; i < size; ++i) msg[i] = static_cast<uint8_t>(i * 7 + size);
      auto send = [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await (*out)->write_all(msg)); };
      auto receive = [&]() -> asio::awaitable<base::Bytes> {
        base::Bytes got(size);
        EXPECT_TRUE(co_await read_exact(**in, got));
        co_return got;
      };
      auto got = co_await (send() && receive());
      EXPECT_EQ(got, msg) << "message of " << size << " bytes";
    }
  });
}

// Keeps a copy of every byte written through it.
class TapStream : public Stream {
 public:
  explicit TapStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override { return inner_->read_some(buf); }
  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override {
    if (on) seen.insert(seen.end(), data.begin(), data.end());
    co_return co_await inner_->write_all(data);
  }
  asio::awaitable<base::Status> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }
  bool on = false;
  base::Bytes seen;

 private:
  std::unique_ptr<Stream> inner_;
};

// A write in parts (empty ones among them) arrives as the parts joined, in
// messages of at most the largest size that run across the parts' edges;
// the reader takes them into buffers larger and smaller than a message.
TEST(Noise, AWriteInPartsArrivesJoined) {
  Peer dialer, listener;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = testing::make_pipe(ex, 1 << 20);
    auto tap = std::make_unique<TapStream>(std::move(a));
    auto* t = tap.get();
    auto [out, in] = co_await handshake(std::move(tap), std::move(b), dialer, listener, std::nullopt);
    CO_ASSERT_OK(out);
    CO_ASSERT_OK(in);
    const size_t max = NoiseSession::kMaxPlaintext;
    std::vector<base::Bytes> parts;
    for (size_t size : {size_t{0}, size_t{1}, size_t{70'000}, size_t{3}, max, size_t{0}, size_t{300'000}, size_t{12}}) {
      base::Bytes p(size);
      for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 13 + parts.size());
      parts.push_back(std::move(p));
    }
    base::Bytes joined;
    std::vector<std::span<const uint8_t>> views;
    for (const auto& p : parts) {
      joined.insert(joined.end(), p.begin(), p.end());
      views.emplace_back(p);
    }
    t->on = true;
    auto send = [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await (*out)->write_all_parts(views)); };
    auto receive = [&]() -> asio::awaitable<base::Bytes> {
      base::Bytes got, buf(100'000);
      const size_t sizes[] = {100'000, 10, 70'000, 65'519, 1};
      for (size_t i = 0; got.size() < joined.size(); ++i) {
        auto n = co_await (*in)->read_some(std::span(buf).first(sizes[i % std::size(sizes)]));
        if (!n || *n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      co_return got;
    };
    auto got = co_await (send() && receive());
    EXPECT_TRUE(got == joined);
    // The wire: length-prefixed messages, each within the limit, carrying
    // the plaintext and a tag each.
    size_t at = 0, plaintext = 0;
    while (at + 2 <= t->seen.size()) {
      size_t len = (size_t{t->seen[at]} << 8) | t->seen[at + 1];
      EXPECT_GT(len, noise::kTagSize);
      plaintext += len - noise::kTagSize;
      at += 2 + len;
    }
    EXPECT_EQ(at, t->seen.size());
    EXPECT_EQ(plaintext, joined.size());
  });
}

// Counts the reads taken from the stream below, once `on`.
class ReadCountStream : public Stream {
 public:
  explicit ReadCountStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override {
    if (on) ++reads;
    return inner_->read_some(buf);
  }
  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override { return inner_->write_all(data); }
  asio::awaitable<base::Status> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }
  bool on = false;
  size_t reads = 0;

 private:
  std::unique_ptr<Stream> inner_;
};

// What the session reads from the socket below: each message that arrived
// whole, whatever came before it, in one read (a buffer cramped towards its
// end by the messages before took two); and what has piled up, in reads of
// several whole messages once the buffer has grown, not one at a time.
TEST(Noise, ReadsOfTheSocketTakeWhatHasArrived) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // plaintext of each write
    bool one_at_a_time;         // each message read before the next is sent
    size_t max_reads;
  };
  const size_t max = NoiseSession::kMaxPlaintext;
  std::vector<size_t> records(60, 493);  // small messages, the size of a gossiped record
  std::vector<size_t> mixed;
  for (size_t i = 0; i < 12; ++i)
    for (size_t size : {size_t{500}, size_t{3000}, size_t{90}, size_t{20'000}, size_t{700}}) mixed.push_back(size);
  const Case cases[] = {
      {"records", records, true, records.size()},
      // The first message of each size larger than the buffer so far takes
      // two: the buffer grows once the length is read.
      {"mixed sizes", mixed, true, mixed.size() + 2},
      // 64 messages of the largest size piled up: the buffer grows from
      // 1 KiB to four messages in a few reads, then takes four a read.
      {"bulk", std::vector<size_t>(64, max), false, 4 + 64 / 4 + 2},
  };
  Peer dialer, listener;
  for (const auto& c : cases) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [a, b] = testing::make_pipe(ex, 8 << 20);
      auto counted = std::make_unique<ReadCountStream>(std::move(b));
      auto* counter = counted.get();
      auto [out, in] = co_await handshake(std::move(a), std::move(counted), dialer, listener, std::nullopt);
      CO_ASSERT_OK(out);
      CO_ASSERT_OK(in);
      counter->on = true;
      base::Bytes sent, got;
      for (size_t size : c.sizes) {
        base::Bytes msg(size);
        for (size_t i = 0; i < size; ++i) msg[i] = static_cast<uint8_t>(i * 11 + sent.size());
        EXPECT_TRUE(co_await (*out)->write_all(msg));
        sent.insert(sent.end(), msg.begin(), msg.end());
        if (c.one_at_a_time) {
          base::Bytes part(size);
          EXPECT_TRUE(co_await read_exact(**in, part));
          got.insert(got.end(), part.begin(), part.end());
        }
      }
      if (!c.one_at_a_time) {
        got.resize(sent.size());
        EXPECT_TRUE(co_await read_exact(**in, got));
      }
      EXPECT_TRUE(got == sent) << c.name;
      EXPECT_LE(counter->reads, c.max_reads) << c.name;
    });
  }
}

TEST(Noise, ConnectionFailingAtAnyStepFailsCleanly) {
  Peer dialer, listener;
  // Each side does three operations: write, read, write or read, write, read.
  for (size_t fail_at = 0; fail_at < 3; ++fail_at) {
    for (bool fail_dialer : {true, false}) {
      run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [a, b] = testing::make_pipe(ex);
        if (fail_dialer) {
          a = std::make_unique<testing::FailingStream>(std::move(a), fail_at);
        } else {
          b = std::make_unique<testing::FailingStream>(std::move(b), fail_at);
        }
        auto [out, in] = co_await handshake(std::move(a), std::move(b), dialer, listener, std::nullopt);
        EXPECT_FALSE(out.has_value() && in.has_value()) << fail_at << " " << fail_dialer;
      });
    }
  }
}

TEST(NoisePayload, RefusesAStaticKeyTheIdentityDidNotSign) {
  Peer peer;
  auto kp = *noise::DhKeypair::generate();
  auto other = *noise::DhKeypair::generate();
  base::Bytes to_sign(noise::kStaticKeySignaturePrefix.begin(), noise::kStaticKeySignaturePrefix.end());
  to_sign.insert(to_sign.end(), kp.public_key.begin(), kp.public_key.end());
  auto sig = peer.key.sign(to_sign);
  noise::HandshakePayload p{peer.key.public_key().to_protobuf(), base::Bytes(sig.begin(), sig.end()), std::nullopt};
  auto bytes = noise::encode_payload(p);

  auto ok = noise::verify_payload(bytes, kp.public_key);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(*ok, peer.key.public_key());
  EXPECT_FALSE(noise::verify_payload(bytes, other.public_key).has_value());
}

TEST(NoisePayload, DecodeCases) {
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
  };
  const Case cases[] = {
      {"key and sig", "0a0101" "120102", true},
      {"with extensions and unknown fields", "0a0101" "120102" "2200" "2805" "3d01020304", true},
      {"missing sig", "0a0101", false},
      {"missing key", "120102", false},
      {"length past the end", "0a0501", false},
      {"bad wire type", "0b", false},
      {"truncated fixed32", "0a0101" "120102" "3d01", false},
      // Varints as protobuf reads them: up to 64 bits in ten bytes, minimal or not.
      {"length not minimal", "0a810001" "120102", true},
      {"unknown varint of 64 bits", "0a0101" "120102" "28ffffffffffffffffff01", true},
      {"varint past 64 bits", "0a0101" "120102" "28ffffffffffffffffff7f", false},
      {"length past 64 bits", "0a8180808080808080807e01" "120102", false},
      {"field number 0", "0a0101" "120102" "0200", false},
      {"group", "0a0101" "120102" "2b2c", false},
  };
  for (const auto& c : cases) {
    auto p = noise::decode_payload(*base::from_hex(c.hex));
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
  }
}

TEST(NoiseState, XXMessagesHaveTheirSizesAndKeysAgree) {
  noise::XXHandshake i(true, *noise::DhKeypair::generate());
  noise::XXHandshake r(false, *noise::DhKeypair::generate());
  base::Bytes payload{1, 2, 3};
  auto m1 = i.write_message({});
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 32u);
  ASSERT_TRUE(r.read_message(*m1));
  auto m2 = r.write_message(payload);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->size(), 32u + 48u + payload.size() + 16u);
  auto p2 = i.read_message(*m2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(*p2, payload);
  auto m3 = i.write_message(payload);
  ASSERT_TRUE(m3);
  EXPECT_EQ(m3->size(), 48u + payload.size() + 16u);
  ASSERT_TRUE(r.read_message(*m3));
  EXPECT_TRUE(i.complete() && r.complete());
  EXPECT_EQ(i.handshake_hash(), r.handshake_hash());
  EXPECT_EQ(*i.remote_static(), r.local_static_public());

  auto [i_send, i_recv] = i.split();
  auto [r_send, r_recv] = r.split();
  base::Bytes ct, pt, back;
  ASSERT_TRUE(i_send.encrypt_with_ad({}, payload, ct));
  ASSERT_TRUE(r_recv.decrypt_with_ad({}, ct, pt));
  EXPECT_EQ(pt, payload);
  ct.clear();
  ASSERT_TRUE(r_send.encrypt_with_ad({}, payload, ct));
  ASSERT_TRUE(i_recv.decrypt_with_ad({}, ct, back));
  EXPECT_EQ(back, payload);
  // In place, into buffers of exactly the result's size; a wrong size or a
  // forged tag is refused and leaves the nonce unused.
  base::Bytes sealed(payload.size() + noise::kTagSize), opened(payload.size());
  ASSERT_TRUE(i_send.encrypt_into({}, payload, sealed));
  EXPECT_FALSE(i_send.encrypt_into({}, payload, std::span(sealed).first(payload.size())));
  EXPECT_FALSE(r_recv.decrypt_into({}, sealed, std::span(opened).first(payload.size() - 1)));
  sealed.back() ^= 1;
  EXPECT_FALSE(r_recv.decrypt_into({}, sealed, opened));
  sealed.back() ^= 1;
  ASSERT_TRUE(r_recv.decrypt_into({}, sealed, opened));
  EXPECT_EQ(opened, payload);
  // Out of turn and after the end, nothing is accepted.
  EXPECT_FALSE(i.write_message({}));
  EXPECT_FALSE(r.read_message(*m3));
}

TEST(NoiseState, LowOrderEphemeralIsRefused) {
  noise::XXHandshake i(true, *noise::DhKeypair::generate());
  noise::XXHandshake r(false, *noise::DhKeypair::generate());
  ASSERT_TRUE(i.write_message({}));
  base::Bytes zero(32, 0);  // the identity point: every DH with it is zero
  ASSERT_TRUE(r.read_message(zero));
  EXPECT_FALSE(r.write_message({}));
}

TEST(NoiseState, HmacMatchesRfc4231) {
  // HMAC-SHA256 test case 2 of RFC 4231.
  auto mac = noise::hmac_sha256(base::as_bytes("Jefe"), base::as_bytes("what do ya want for nothing?"));
  EXPECT_EQ(base::to_hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace p2p
