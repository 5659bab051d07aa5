// What every part of the node's log lines share: the node's target and the
// hex forms of ids.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "core/peer_state.hpp"

namespace node {

inline constexpr base::Logger kLog{"pellum_node::node"};

template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
  return base::to_hex(base::ByteView(a.data(), a.size()));
}

// An id for a log line, written as lowercase hex only when the line is
// formatted: most lines of the message path are debug lines that are off.
template <size_t N>
struct HexOf {
  const std::array<uint8_t, N>& bytes;
};
template <size_t N>
HexOf<N> hex_of(const std::array<uint8_t, N>& a) {
  return HexOf<N>{a};
}

// The first 12 hex digits of an agent id, as short log names show it.
inline std::string short_id(const AgentId& a) { return hex(a).substr(0, 12); }

}  // namespace node

template <size_t N>
struct fmt::formatter<node::HexOf<N>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const node::HexOf<N>& h, fmt::format_context& ctx) const {
    static constexpr char kDigits[] = "0123456789abcdef";
    char text[2 * N];
    for (size_t i = 0; i < N; ++i) {
      text[2 * i] = kDigits[h.bytes[i] >> 4];
      text[2 * i + 1] = kDigits[h.bytes[i] & 0xf];
    }
    return std::copy(text, text + 2 * N, ctx.out());
  }
};
