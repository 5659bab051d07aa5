#include "p2p/noise.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "secure/noise_state.hpp"
#include "core/libp2p_log.hpp"
#include "core/protobuf_wire.hpp"
#include "p2p/error.hpp"

namespace p2p {
namespace {


}  // namespace

// ---- handshake payload ----

namespace noise {

base::Bytes encode_payload(const HandshakePayload& payload) {
  base::Bytes out;
  protobuf::put_bytes(1, payload.identity_key, out);
  protobuf::put_bytes(2, payload.identity_sig, out);
  if (payload.extensions) protobuf::put_bytes(4, *payload.extensions, out);
  return out;
}

base::Result<HandshakePayload> decode_payload(base::ByteView in) {
  HandshakePayload p;
  bool have_key = false, have_sig = false;
  protobuf::Reader r(in);
  for (;;) {
    auto f = r.next();
    if (!f) return base::fail("noise handshake payload does not parse", std::move(f.error()));
    if (!*f) break;
    const auto& field = **f;
    // The three fields are bytes; any other field is skipped, as protobuf
    // readers skip what a newer peer may add.
    if (field.wire_type != protobuf::WireType::length_delimited) continue;
    base::ByteView value = field.bytes;
    if (field.number == 1) {
      p.identity_key.assign(value.begin(), value.end());
      have_key = true;
    } else if (field.number == 2) {
      p.identity_sig.assign(value.begin(), value.end());
      have_sig = true;
    } else if (field.number == 4) {
      p.extensions = base::Bytes(value.begin(), value.end());
    }
  }
  if (!have_key) return base::fail("noise handshake payload has no identity key");
  if (!have_sig) return base::fail("noise handshake payload has no identity signature");
  return p;
}

base::Result<PublicKey> verify_payload(base::ByteView payload, base::ByteView remote_static) {
  auto p = decode_payload(payload);
  if (!p) return std::unexpected(std::move(p.error()));
  auto key = PublicKey::from_protobuf(p->identity_key);
  if (!key) return base::fail("noise handshake: remote identity key", std::move(key.error()));
  base::Bytes signed_data(kStaticKeySignaturePrefix.begin(), kStaticKeySignaturePrefix.end());
  signed_data.insert(signed_data.end(), remote_static.begin(), remote_static.end());
  if (auto st = key->verify(signed_data, p->identity_sig); !st) {
    return base::fail("noise handshake: the identity key did not sign the static key", std::move(st.error()));
  }
  return std::move(*key);
}

}  // namespace noise

// ---- NoiseConfig ----

struct NoiseConfig::Data {
  noise::DhKeypair static_key;
  base::Bytes payload;  // our NoiseHandshakePayload, the same in every handshake
  PeerId local_peer;
  ~Data() { OPENSSL_cleanse(static_key.private_key.data(), static_key.private_key.size()); }
};

base::Result<NoiseConfig> NoiseConfig::create(const Keypair& identity) {
  auto dh = noise::DhKeypair::generate();
  if (!dh) return base::fail("cannot create the noise static key", std::move(dh.error()));
  base::Bytes to_sign(noise::kStaticKeySignaturePrefix.begin(), noise::kStaticKeySignaturePrefix.end());
  to_sign.insert(to_sign.end(), dh->public_key.begin(), dh->public_key.end());
  auto sig = identity.sign(to_sign);
  noise::HandshakePayload p;
  p.identity_key = identity.public_key().to_protobuf();
  p.identity_sig.assign(sig.begin(), sig.end());
  auto data = std::make_shared<Data>(Data{*dh, noise::encode_payload(p), PeerId::from_public_key(identity.public_key())});
  OPENSSL_cleanse(dh->private_key.data(), dh->private_key.size());
  return NoiseConfig(std::move(data));
}

const PeerId& NoiseConfig::local_peer() const { return data_->local_peer; }

// ---- framing ----

namespace {

// Reads 2-byte length-prefixed messages through a buffer, so a burst of
// small messages costs one read of the socket.
class FrameReader {
 public:
  FrameReader() : buf_(kInitialSize) {}

  // The next message (valid until the next call), an empty optional at a
  // clean end of stream between messages.
  asio::awaitable<base::Result<std::optional<std::span<const uint8_t>>>> next(Stream& s) {
    auto have = co_await fill(s, 2);
    if (!have) co_return std::unexpected(std::move(have.error()));
    if (!*have) co_return std::nullopt;
    size_t len = (size_t{buf_[start_]} << 8) | buf_[start_ + 1];
    auto body = co_await fill(s, 2 + len);
    if (!body) co_return std::unexpected(std::move(body.error()));
    if (!*body) co_return base::fail("noise: connection closed inside a message");
    std::span<const uint8_t> msg(buf_.data() + start_ + 2, len);
    start_ += 2 + len;
    co_return msg;
  }

 private:
  // Small while the connection is idle (memory per connection counts when
  // a node holds thousands), grown for bulk transfers.
  static constexpr size_t kInitialSize = 1024;
  static constexpr size_t kMaxSize = 4 * (2 + noise::kMaxMessageSize);
  // Held bytes up to this many are moved to the front before a read: that
  // costs less than the extra read a buffer cramped towards its end takes.
  static constexpr size_t kCheapMove = 4 * 1024;

  // Makes `n` bytes available from start_; false at end of stream with none buffered.
  asio::awaitable<base::Result<bool>> fill(Stream& s, size_t n) {
    while (end_ - start_ < n) {
      make_room(n);
      size_t room = buf_.size() - end_;
      auto got = co_await s.read_some(std::span(buf_).subspan(end_));
      if (!got) co_return std::unexpected(std::move(got.error()));
      if (*got == 0) {
        if (end_ == start_) co_return false;
        co_return base::fail("noise: connection closed inside a message");
      }
      end_ += *got;
      filled_ = *got == room;
    }
    co_return true;
  }

  // Before a read: every read offers as much of the buffer as it can, so a
  // message that arrived whole is taken in one read. The held bytes move to
  // the front when they are few or the message would not fit behind them.
  // The buffer grows for a message larger than it; once it holds a message
  // of the largest size (a bulk transfer: small messages never take it
  // there, so an idle connection keeps a small one), it doubles, up to four
  // such messages, whenever a read filled all it was offered.
  void make_room(size_t n) {
    size_t held = end_ - start_;
    if (start_ > 0 && (held <= kCheapMove || buf_.size() - start_ < n)) {
      std::memmove(buf_.data(), buf_.data() + start_, held);
      start_ = 0;
      end_ = held;
    }
    constexpr size_t kBulk = 2 + noise::kMaxMessageSize;
    if (start_ + n > buf_.size() || (filled_ && buf_.size() >= kBulk && buf_.size() < kMaxSize)) {
      buf_.resize(std::max(start_ + n, std::min(kMaxSize, 2 * buf_.size())));
    }
    filled_ = false;
  }

  base::Bytes buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool filled_ = false;  // the last read filled the room it was offered
};

base::Bytes frame(base::ByteView msg) {
  base::Bytes out{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

}  // namespace

struct NoiseSession::Impl {
  std::unique_ptr<Stream> inner;
  FrameReader reader;
  noise::CipherState send;
  noise::CipherState recv;
  PeerId remote_peer;
  PublicKey remote_key;
  // Decrypted bytes: plain[plain_pos, plain_end) not yet read. The buffers
  // grow to the largest message seen and are reused without clearing.
  base::Bytes plain;
  size_t plain_pos = 0;
  size_t plain_end = 0;
  base::Bytes out;  // reused buffer for outgoing messages
  bool failed = false;
  std::vector<std::span<const uint8_t>> pieces;  // of the message being encrypted
};

NoiseSession::NoiseSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NoiseSession::~NoiseSession() = default;

const PeerId& NoiseSession::remote_peer() const { return impl_->remote_peer; }
const PublicKey& NoiseSession::remote_public_key() const { return impl_->remote_key; }

asio::awaitable<base::Result<size_t>> NoiseSession::read_some(std::span<uint8_t> buf) {
  auto& s = *impl_;
  if (buf.empty()) co_return size_t{0};
  while (s.plain_pos == s.plain_end) {
    if (s.failed) co_return base::fail("noise session failed earlier");
    auto msg = co_await s.reader.next(*s.inner);
    if (!msg) co_return std::unexpected(std::move(msg.error()));
    if (!*msg) co_return size_t{0};
    s.plain_pos = s.plain_end = 0;
    if ((*msg)->size() < noise::kTagSize) {
      s.failed = true;
      s.inner->reset();
      co_return base::fail("noise message shorter than its authentication tag");
    }
    size_t body = (*msg)->size() - noise::kTagSize;
    // A whole message that fits goes straight to the caller.
    bool direct = body > 0 && body <= buf.size();
    if (!direct && s.plain.size() < body) s.plain.resize(body);
    auto to = direct ? buf.first(body) : std::span(s.plain).first(body);
    if (auto st = s.recv.decrypt_into({}, **msg, to); !st) {
      // A forged or corrupted message: nothing after it can be trusted.
      s.failed = true;
      s.inner->reset();
      co_return std::unexpected(std::move(st.error()));
    }
    if (direct) co_return body;
    s.plain_end = body;
  }
  size_t n = std::min(buf.size(), s.plain_end - s.plain_pos);
  std::memcpy(buf.data(), s.plain.data() + s.plain_pos, n);
  s.plain_pos += n;
  co_return n;
}

asio::awaitable<base::Status> NoiseSession::write_all(std::span<const uint8_t> data) {
  co_return co_await write_all_parts(std::span(&data, 1));
}

// Each message takes up to kMaxPlaintext bytes across the parts as they
// come and is encrypted from where they are; up to ~256 KiB of messages go
// to the socket per write.
asio::awaitable<base::Status> NoiseSession::write_all_parts(std::span<const std::span<const uint8_t>> parts) {
  auto& s = *impl_;
  if (s.failed) co_return base::fail("noise session failed earlier");
  constexpr size_t kBatch = 4 * (2 + noise::kMaxMessageSize);
  size_t left = 0;
  for (const auto& p : parts) left += p.size();
  size_t part = 0, offset = 0;  // where the next message starts
  while (left > 0) {
    size_t len = 0;
    while (left > 0 && len + 2 + noise::kTagSize < kBatch) {
      size_t n = std::min({left, kMaxPlaintext, kBatch - len - 2 - noise::kTagSize});
      size_t need = len + 2 + n + noise::kTagSize;
      if (s.out.size() < need) s.out.resize(std::min(kBatch, std::max(need, 2 * s.out.size())));
      s.out[len] = static_cast<uint8_t>((n + noise::kTagSize) >> 8);
      s.out[len + 1] = static_cast<uint8_t>(n + noise::kTagSize);
      s.pieces.clear();
      for (size_t want = n; want > 0;) {
        auto p = parts[part].subspan(offset);
        size_t take = std::min(want, p.size());
        if (take > 0) s.pieces.push_back(p.first(take));
        want -= take;
        offset += take;
        if (offset == parts[part].size()) {
          ++part;
          offset = 0;
        }
      }
      if (auto st = s.send.encrypt_parts_into({}, s.pieces, std::span(s.out).subspan(len + 2, n + noise::kTagSize)); !st) {
        s.failed = true;
        co_return st;
      }
      len = need;
      left -= n;
    }
    if (auto st = co_await s.inner->write_all(std::span(s.out).first(len)); !st) co_return st;
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> NoiseSession::close_write() { co_return co_await impl_->inner->close_write(); }

void NoiseSession::reset() { impl_->inner->reset(); }

// ---- handshakes ----

namespace {

asio::awaitable<base::Status> send_message(Stream& s, base::ByteView msg) {
  co_return co_await s.write_all(frame(msg));
}

asio::awaitable<base::Result<base::Bytes>> receive_message(Stream& s, FrameReader& reader, noise::XXHandshake& hs) {
  auto msg = co_await reader.next(s);
  if (!msg) co_return std::unexpected(std::move(msg.error()));
  if (!*msg) co_return base::fail("connection closed during the noise handshake");
  co_return hs.read_message(**msg);
}

struct Remote {
  PublicKey key;
  PeerId peer;
};

base::Result<Remote> check_remote(const base::Bytes& payload, const noise::XXHandshake& hs,
                                  const std::optional<PeerId>& expected) {
  auto key = noise::verify_payload(payload, *hs.remote_static());
  if (!key) return std::unexpected(std::move(key.error()));
  auto peer = PeerId::from_public_key(*key);
  if (expected && peer != *expected) {
    return base::fail(
        base::Error(fmt::format("peer id mismatch: dialled {}, the remote is {}", *expected, peer)).with_kind(Errc::peer_mismatch));
  }
  return Remote{std::move(*key), std::move(peer)};
}

std::unique_ptr<NoiseSession> make_session(std::unique_ptr<Stream> inner, FrameReader reader, noise::XXHandshake& hs,
                                           Remote remote) {
  auto [send, recv] = hs.split();
  auto impl = std::unique_ptr<NoiseSession::Impl>(new NoiseSession::Impl{
      std::move(inner), std::move(reader), std::move(send), std::move(recv), std::move(remote.peer),
      std::move(remote.key), {}, 0, 0, {}, false, {}});
  return std::make_unique<NoiseSession>(std::move(impl));
}

base::Error handshake_error(base::Error e) { return std::move(e).context("noise handshake failed"); }

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<NoiseSession>>> noise_handshake_outbound(
    std::unique_ptr<Stream> inner, const NoiseConfig& config, std::optional<PeerId> expected) {
  noise::XXHandshake hs(true, config.data().static_key);
  FrameReader reader;
  // The first message travels in the clear: no payload (identity) in it.
  auto m1 = hs.write_message({});
  if (!m1) co_return base::fail(handshake_error(std::move(m1.error())));
  if (auto st = co_await send_message(*inner, *m1); !st) co_return base::fail(handshake_error(std::move(st.error())));
  auto p2 = co_await receive_message(*inner, reader, hs);
  if (!p2) co_return base::fail(handshake_error(std::move(p2.error())));
  auto remote = check_remote(*p2, hs, expected);
  if (!remote) co_return base::fail(handshake_error(std::move(remote.error())));
  auto m3 = hs.write_message(config.data().payload);
  if (!m3) co_return base::fail(handshake_error(std::move(m3.error())));
  if (auto st = co_await send_message(*inner, *m3); !st) co_return base::fail(handshake_error(std::move(st.error())));
  kLog.debug("noise: secured outbound connection to {}", remote->peer);
  co_return make_session(std::move(inner), std::move(reader), hs, std::move(*remote));
}

asio::awaitable<base::Result<std::unique_ptr<NoiseSession>>> noise_handshake_inbound(std::unique_ptr<Stream> inner,
                                                                                     const NoiseConfig& config) {
  noise::XXHandshake hs(false, config.data().static_key);
  FrameReader reader;
  auto p1 = co_await receive_message(*inner, reader, hs);
  if (!p1) co_return base::fail(handshake_error(std::move(p1.error())));
  auto m2 = hs.write_message(config.data().payload);
  if (!m2) co_return base::fail(handshake_error(std::move(m2.error())));
  if (auto st = co_await send_message(*inner, *m2); !st) co_return base::fail(handshake_error(std::move(st.error())));
  auto p3 = co_await receive_message(*inner, reader, hs);
  if (!p3) co_return base::fail(handshake_error(std::move(p3.error())));
  auto remote = check_remote(*p3, hs, std::nullopt);
  if (!remote) co_return base::fail(handshake_error(std::move(remote.error())));
  kLog.debug("noise: secured inbound connection from {}", remote->peer);
  co_return make_session(std::move(inner), std::move(reader), hs, std::move(*remote));
}

}  // namespace p2p
