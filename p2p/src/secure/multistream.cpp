/*
 * Agrees with a peer on the protocol a stream will carry, through short messages made of a varint
 * length, a text and a newline. Both sides send the header kProtocolId and check the other's. Then
 * the outbound side proposes its protocols in order, and the inbound side echoes one it supports
 * or answers kNotAvailable. Messages are read to their exact length, so after a successful
 * selection the stream stands at the first byte of the chosen protocol.
 */
#include "p2p/multistream.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "p2p/varint.hpp"
#include "core/libp2p_log.hpp"
#include "p2p/error.hpp"

namespace p2p::multistream {
namespace {
}  // namespace

// The length counts the newline but not itself: "/a" becomes 03 2f 61 0a.
base::Bytes encode_message(std::string_view text) {
  base::Bytes out;
  varint::encode(text.size() + 1, out);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

namespace {

// Takes the body without its length prefix and returns the text without the closing newline.
base::Result<std::string> check_body(std::span<const uint8_t> body) {
  if (body.empty() || body.back() != '\n') return base::fail("multistream message does not end with a newline");
  auto text = body.first(body.size() - 1);
  if (std::ranges::any_of(text, [](uint8_t c) { return c == '\n' || c == 0; })) {
    return base::fail("multistream message holds a newline or NUL byte");
  }
  return std::string(text.begin(), text.end());
}

// Runs before a body is allocated or sliced, so a peer's length cannot ask for more than
// kMaxMessageSize. Zero is refused because even an empty text has its newline.
base::Result<size_t> check_length(uint64_t len) {
  if (len == 0) return base::fail("empty multistream message");
  if (len > kMaxMessageSize) {
    return base::fail(fmt::format("multistream message of {} bytes exceeds the limit of {}", len, kMaxMessageSize));
  }
  return static_cast<size_t>(len);
}

}  // namespace

base::Result<Message> decode_message(std::span<const uint8_t> in) {
  auto len = varint::decode(in);
  if (!len) return base::fail(std::move(len.error()).context("bad multistream length prefix"));
  auto size = check_length(len->value);
  if (!size) return std::unexpected(std::move(size.error()));
  // Written as a subtraction, which cannot wrap since the prefix was decoded from `in` itself. The
  // truncated kind tells a body cut short from a bad one.
  if (in.size() - len->size < *size) {
    return base::fail(base::Error("multistream message is truncated").with_kind(Errc::truncated));
  }
  auto text = check_body(in.subspan(len->size, *size));
  if (!text) return std::unexpected(std::move(text.error()));
  // The second value is what the message took up, prefix included, so the caller can go on behind
  // it: 1 + 3 = 4 for "/a".
  return Message{std::move(*text), len->size + *size};
}

asio::awaitable<base::Result<std::string>> read_message(Stream& stream) {
  // One byte at a time until the varint ends: reading further could swallow
  // the first bytes of the negotiated protocol.
  std::array<uint8_t, varint::kMaxSize> prefix{};
  size_t used = 0;
  while (true) {
    if (used == prefix.size()) co_return base::fail("bad multistream length prefix: too long");
    if (auto st = co_await read_exact(stream, std::span(prefix).subspan(used, 1)); !st) {
      co_return base::fail(std::move(st.error()).context("reading multistream message"));
    }
    ++used;
    // A clear high bit marks the last byte of the varint. 85 01 takes two rounds and gives 5 + 128
    // = 133 bytes of body.
    if ((prefix[used - 1] & 0x80) == 0) break;
  }
  auto len = varint::decode(std::span<const uint8_t>(prefix.data(), used));
  if (!len) co_return base::fail(std::move(len.error()).context("bad multistream length prefix"));
  auto size = check_length(len->value);
  if (!size) co_return std::unexpected(std::move(size.error()));
  base::Bytes body(*size);
  if (auto st = co_await read_exact(stream, body); !st) {
    co_return base::fail(std::move(st.error()).context("reading multistream message"));
  }
  auto text = check_body(body);
  if (text) kLog.trace("multistream: received \"{}\"", *text);
  co_return text;
}

namespace {

asio::awaitable<base::Status> expect_header(Stream& stream) {
  auto header = co_await read_message(stream);
  if (!header) co_return std::unexpected(std::move(header.error()));
  if (*header != kProtocolId) {
    co_return base::fail(fmt::format("peer does not speak {}: got \"{}\"", kProtocolId, *header));
  }
  co_return base::Status{};
}

}  // namespace

// Protocols are tried in the order given, so the caller's preferred one goes first. Each one
// refused costs another round trip.
asio::awaitable<base::Result<std::string>> select_outbound(Stream& stream, std::span<const std::string> protocols) {
  if (protocols.empty()) co_return base::fail("no protocol to propose");
  // The header and the first proposal go out together: one round trip when
  // the listener takes it.
  auto out = encode_message(kProtocolId);
  auto first = encode_message(protocols.front());
  out.insert(out.end(), first.begin(), first.end());
  if (auto st = co_await stream.write_all(out); !st) co_return std::unexpected(std::move(st.error()));
  if (auto st = co_await expect_header(stream); !st) co_return std::unexpected(std::move(st.error()));
  for (size_t i = 0; i < protocols.size(); ++i) {
    // The first proposal already went out with the header.
    if (i > 0) {
      if (auto st = co_await stream.write_all(encode_message(protocols[i])); !st) {
        co_return std::unexpected(std::move(st.error()));
      }
    }
    auto answer = co_await read_message(stream);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (*answer == protocols[i]) co_return std::move(*answer);
    // An echo of anything but the current proposal is an error, even if it is another entry of the
    // list.
    if (*answer != kNotAvailable) {
      co_return base::fail(fmt::format("unexpected multistream answer \"{}\" to \"{}\"", *answer, protocols[i]));
    }
  }
  // The unsupported kind sets a peer that refused everything apart from an exchange that broke.
  co_return base::fail(
      base::Error(fmt::format("peer supports none of: {}", fmt::join(protocols, ", "))).with_kind(Errc::unsupported));
}

asio::awaitable<base::Result<std::string>> select_outbound(Stream& stream, std::string_view protocol) {
  // Held in this frame because the call below takes only a span, which must stay valid while it is
  // awaited.
  std::array<std::string, 1> one{std::string(protocol)};
  co_return co_await select_outbound(stream, one);
}

asio::awaitable<base::Result<std::string>> select_inbound(Stream& stream, std::span<const std::string> supported) {
  // Sent without waiting for the peer's header, so neither side waits for the other to speak
  // first.
  if (auto st = co_await stream.write_all(encode_message(kProtocolId)); !st) {
    co_return std::unexpected(std::move(st.error()));
  }
  if (auto st = co_await expect_header(stream); !st) co_return std::unexpected(std::move(st.error()));
  // Bounds how long a peer can keep proposing; a kList request uses up a round too.
  for (size_t round = 0; round < kMaxProposals; ++round) {
    auto proposal = co_await read_message(stream);
    if (!proposal) co_return std::unexpected(std::move(proposal.error()));
    base::Bytes reply;
    if (std::ranges::find(supported, *proposal) != supported.end()) {
      if (auto st = co_await stream.write_all(encode_message(*proposal)); !st) {
        co_return std::unexpected(std::move(st.error()));
      }
      co_return std::move(*proposal);
    }
    if (*proposal == kList) {
      // The answer is one message holding each protocol as a message of its own.
      base::Bytes list;
      for (const auto& p : supported) {
        auto m = encode_message(p);
        list.insert(list.end(), m.begin(), m.end());
      }
      // The list ends with a newline of its own, counted in the outer length. For "/a" alone the
      // reply is 05 03 2f 61 0a 0a.
      list.push_back('\n');
      varint::encode(list.size(), reply);
      reply.insert(reply.end(), list.begin(), list.end());
    } else {
      // A refusal does not end the exchange: the loop goes on to the peer's next proposal.
      reply = encode_message(kNotAvailable);
    }
    if (auto st = co_await stream.write_all(reply); !st) co_return std::unexpected(std::move(st.error()));
  }
  co_return base::fail(fmt::format("peer proposed more than {} protocols", kMaxProposals));
}

}  // namespace p2p::multistream
