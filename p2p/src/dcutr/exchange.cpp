/*
 * Runs the message sequence of one hole-punching round, with `initiate` on one end of the stream
 * and `respond` on the other. Both go through `send` and `receive`, which frame a message with a
 * length prefix and insist on the type due next. The first failure ends the round with its error.
 * No time limit is set here, so the caller has to reset the stream to end a stalled round.
 */
#include "dcutr/exchange.hpp"

#include "dcutr/message.hpp"
#include "p2p/error.hpp"
#include "p2p/identify.hpp"

namespace p2p::dcutr {

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<base::Status> send(Stream& s, HolePunch m) {
  auto bytes = m.encode();
  co_return co_await write_length_prefixed(s, bytes);
}

asio::awaitable<base::Result<HolePunch>> receive(Stream& s, HolePunch::Type expected) {
  auto body = co_await read_length_prefixed(s, kMaxMessageSize);
  if (!body) co_return base::fail("dcutr: cannot read the message", std::move(body.error()));
  auto m = HolePunch::decode(*body);
  if (!m) co_return std::unexpected(std::move(m.error()));
  if (m->type != expected)
    co_return std::unexpected(base::Error(expected == HolePunch::Type::Connect ? "dcutr: expected CONNECT, got SYNC"
                                                                               : "dcutr: expected SYNC, got CONNECT")
                                  .with_kind(Errc::bad_message));
  co_return std::move(*m);
}

base::Error no_addresses() { return base::Error("dcutr: the remote named no address to dial").with_kind(Errc::no_addresses); }

}  // namespace

asio::awaitable<base::Result<Initiated>> initiate(Stream& s, std::vector<Multiaddr> ours) {
  HolePunch connect{HolePunch::Type::Connect, std::move(ours)};
  if (auto st = co_await send(s, std::move(connect)); !st) co_return std::unexpected(std::move(st.error()));
  // The clock starts once CONNECT is written and stops when the answer is decoded, before SYNC
  // goes out, so the result includes the remote's handling time.
  const auto sent = Clock::now();
  auto theirs = co_await receive(s, HolePunch::Type::Connect);
  if (!theirs) co_return std::unexpected(std::move(theirs.error()));
  Initiated out{std::move(theirs->addrs), Clock::now() - sent};
  HolePunch sync{HolePunch::Type::Sync, {}};
  if (auto st = co_await send(s, std::move(sync)); !st) co_return std::unexpected(std::move(st.error()));
  // Checked only after SYNC is sent, so a remote that named no address still gets the SYNC its
  // `respond` waits for.
  if (out.remote_addrs.empty()) co_return std::unexpected(no_addresses());
  co_return out;
}

asio::awaitable<base::Result<std::vector<Multiaddr>>> respond(Stream& s, std::vector<Multiaddr> ours) {
  auto theirs = co_await receive(s, HolePunch::Type::Connect);
  if (!theirs) co_return std::unexpected(std::move(theirs.error()));
  HolePunch connect{HolePunch::Type::Connect, std::move(ours)};
  if (auto st = co_await send(s, std::move(connect)); !st) co_return std::unexpected(std::move(st.error()));
  auto sync = co_await receive(s, HolePunch::Type::Sync);
  if (!sync) co_return std::unexpected(std::move(sync.error()));
  if (theirs->addrs.empty()) co_return std::unexpected(no_addresses());
  co_return std::move(theirs->addrs);
}

}  // namespace p2p::dcutr
