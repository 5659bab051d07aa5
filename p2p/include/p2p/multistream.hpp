// multistream-select 1.0: agreeing on the protocol a channel speaks.
//
// Each message is a uvarint length, the UTF-8 text and a newline (the length
// counts the newline). Both sides first send "/multistream/1.0.0"; the dialer
// then proposes protocols one at a time, the listener echoes the one it
// takes or answers "na".
//
//   auto proto = co_await p2p::multistream::select_outbound(stream, {"/noise"});
//   auto proto = co_await p2p::multistream::select_inbound(stream, supported);
//
// Both read exactly the negotiation bytes, so the chosen protocol's first
// bytes (sent right behind a proposal, as dialers may) are left unread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/error.hpp"
#include "p2p/stream.hpp"

namespace p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
inline constexpr std::string_view kList = "ls";
// Longest message we read (length prefix value, newline included); libp2p
// protocol ids are short paths, and anything longer is a peer wasting memory.
inline constexpr size_t kMaxMessageSize = 1024;
// Proposals a listener answers on one channel before giving up on the dialer.
inline constexpr size_t kMaxProposals = 64;

// The wire form of one message: varint length, text, newline.
base::Bytes encode_message(std::string_view text);

struct Message {
  std::string text;  // without the newline
  size_t size;       // bytes consumed from the input
};
// Decodes the message at the front of `in`. Errors: kind "truncated" when
// more input is needed, otherwise a malformed message (too long, no
// newline, newline or NUL inside the text).
base::Result<Message> decode_message(std::span<const uint8_t> in);

// Reads one message from the stream, byte-exact.
asio::awaitable<base::Result<std::string>> read_message(Stream& stream);

// Dialer: proposes `protocols` in order and returns the first the listener
// accepts. Fails with kind "unsupported" when it accepts none.
asio::awaitable<base::Result<std::string>> select_outbound(Stream& stream, std::span<const std::string> protocols);
asio::awaitable<base::Result<std::string>> select_outbound(Stream& stream, std::string_view protocol);

// Listener: answers proposals until one is in `supported`, which it returns.
// "ls" is answered with the supported list.
asio::awaitable<base::Result<std::string>> select_inbound(Stream& stream, std::span<const std::string> supported);

}  // namespace p2p::multistream
