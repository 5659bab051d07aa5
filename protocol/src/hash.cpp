#include "protocol/hash.hpp"

#include <bit>
#include <cstring>
#include <optional>
#include <vector>

namespace protocol::hash {
namespace {

constexpr size_t kRate = 136;  // 1600-bit state less a 512-bit capacity

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline uint64_t rotl(uint64_t v, int n) { return std::rotl(v, n); }

// Lanes kept complemented inside the permutation ("lane complementing"):
// with these six inverted, chi needs one NOT per row instead of five.
constexpr size_t kComplemented[6] = {1, 2, 8, 12, 17, 20};

// Keccak-f[1600], the lanes held in locals so that the compiler keeps them in
// registers; a{x}{y} is lane x + 5y. Theta, rho and pi, chi and iota are done
// in one pass per round.
void permute(std::array<uint64_t, 25>& s) {
  for (size_t i : kComplemented) s[i] = ~s[i];
  uint64_t a00 = s[0], a10 = s[1], a20 = s[2], a30 = s[3], a40 = s[4];
  uint64_t a01 = s[5], a11 = s[6], a21 = s[7], a31 = s[8], a41 = s[9];
  uint64_t a02 = s[10], a12 = s[11], a22 = s[12], a32 = s[13], a42 = s[14];
  uint64_t a03 = s[15], a13 = s[16], a23 = s[17], a33 = s[18], a43 = s[19];
  uint64_t a04 = s[20], a14 = s[21], a24 = s[22], a34 = s[23], a44 = s[24];
  for (int round = 0; round < 24; ++round) {
    const uint64_t c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    const uint64_t c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    const uint64_t c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    const uint64_t c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    const uint64_t c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    const uint64_t d0 = c4 ^ rotl(c1, 1);
    const uint64_t d1 = c0 ^ rotl(c2, 1);
    const uint64_t d2 = c1 ^ rotl(c3, 1);
    const uint64_t d3 = c2 ^ rotl(c4, 1);
    const uint64_t d4 = c3 ^ rotl(c0, 1);
    const uint64_t b00 = (a00 ^ d0);
    const uint64_t b10 = rotl(a11 ^ d1, 44);
    const uint64_t b20 = rotl(a22 ^ d2, 43);
    const uint64_t b30 = rotl(a33 ^ d3, 21);
    const uint64_t b40 = rotl(a44 ^ d4, 14);
    const uint64_t b01 = rotl(a30 ^ d3, 28);
    const uint64_t b11 = rotl(a41 ^ d4, 20);
    const uint64_t b21 = rotl(a02 ^ d0, 3);
    const uint64_t b31 = rotl(a13 ^ d1, 45);
    const uint64_t b41 = rotl(a24 ^ d2, 61);
    const uint64_t b02 = rotl(a10 ^ d1, 1);
    const uint64_t b12 = rotl(a21 ^ d2, 6);
    const uint64_t b22 = rotl(a32 ^ d3, 25);
    const uint64_t b32 = rotl(a43 ^ d4, 8);
    const uint64_t b42 = rotl(a04 ^ d0, 18);
    const uint64_t b03 = rotl(a40 ^ d4, 27);
    const uint64_t b13 = rotl(a01 ^ d0, 36);
    const uint64_t b23 = rotl(a12 ^ d1, 10);
    const uint64_t b33 = rotl(a23 ^ d2, 15);
    const uint64_t b43 = rotl(a34 ^ d3, 56);
    const uint64_t b04 = rotl(a20 ^ d2, 62);
    const uint64_t b14 = rotl(a31 ^ d3, 55);
    const uint64_t b24 = rotl(a42 ^ d4, 39);
    const uint64_t b34 = rotl(a03 ^ d0, 41);
    const uint64_t b44 = rotl(a14 ^ d1, 2);
    a00 = b00 ^ (b10 | b20);
    a10 = b10 ^ (~b20 | b30);
    a20 = b20 ^ (b30 & b40);
    a30 = b30 ^ (b40 | b00);
    a40 = b40 ^ (b00 & b10);
    a01 = b01 ^ (b11 | b21);
    a11 = b11 ^ (b21 & b31);
    a21 = b21 ^ (b31 | ~b41);
    a31 = b31 ^ (b41 | b01);
    a41 = b41 ^ (b01 & b11);
    a02 = b02 ^ (b12 | b22);
    a12 = b12 ^ (b22 & b32);
    a22 = b22 ^ (~b32 & b42);
    a32 = ~b32 ^ (b42 | b02);
    a42 = b42 ^ (b02 & b12);
    a03 = b03 ^ (b13 & b23);
    a13 = b13 ^ (b23 | b33);
    a23 = b23 ^ (~b33 | b43);
    a33 = ~b33 ^ (b43 & b03);
    a43 = b43 ^ (b03 | b13);
    a04 = b04 ^ (~b14 & b24);
    a14 = ~b14 ^ (b24 | b34);
    a24 = b24 ^ (b34 & b44);
    a34 = b34 ^ (b44 | b04);
    a44 = b44 ^ (b04 & b14);
    a00 ^= kRoundConstants[round];
  }
  s[0] = a00, s[1] = a10, s[2] = a20, s[3] = a30, s[4] = a40;
  s[5] = a01, s[6] = a11, s[7] = a21, s[8] = a31, s[9] = a41;
  s[10] = a02, s[11] = a12, s[12] = a22, s[13] = a32, s[14] = a42;
  s[15] = a03, s[16] = a13, s[17] = a23, s[18] = a33, s[19] = a43;
  s[20] = a04, s[21] = a14, s[22] = a24, s[23] = a34, s[24] = a44;
  for (size_t i : kComplemented) s[i] = ~s[i];
}

inline uint64_t load_le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline void absorb_block(std::array<uint64_t, 25>& s, const uint8_t* block) {
  for (size_t i = 0; i < kRate / 8; ++i) s[i] ^= load_le(block + 8 * i);
  permute(s);
}

}  // namespace

void Keccak256::update(base::ByteView data) {
  if (data.empty()) return;  // an empty view may carry a null pointer, which memcpy must not see
  const uint8_t* p = data.data();
  size_t n = data.size();
  if (used_ > 0) {
    size_t take = std::min(n, kRate - used_);
    std::memcpy(block_.data() + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    if (used_ < kRate) return;
    absorb_block(state_, block_.data());
    used_ = 0;
  }
  for (; n >= kRate; p += kRate, n -= kRate) absorb_block(state_, p);
  if (n > 0) {
    std::memcpy(block_.data(), p, n);
    used_ = n;
  }
}

Digest Keccak256::finish() {
  // Keccak multi-rate padding with domain byte 0x01 (SHA3 would use 0x06).
  std::memset(block_.data() + used_, 0, kRate - used_);
  block_[used_] ^= 0x01;
  block_[kRate - 1] ^= 0x80;
  absorb_block(state_, block_.data());
  Digest out;
  for (size_t i = 0; i < 4; ++i) {
    uint64_t v = state_[i];
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(out.data() + 8 * i, &v, 8);
  }
  return out;
}

void Keccak256::reset() {
  state_.fill(0);
  used_ = 0;
}

Digest keccak256(base::ByteView data) {
  Keccak256 k;
  k.update(data);
  return k.finish();
}

Digest hash_merkle_leaf(base::ByteView data) {
  Keccak256 k;
  const uint8_t prefix = 0;
  k.update({&prefix, 1});
  k.update(data);
  return k.finish();
}

Digest merkle_root(std::span<const Digest> leaves) {
  if (leaves.empty()) return Digest{};
  if (leaves.size() == 1) return leaves[0];
  // Pad with zero entries (not copies of the last leaf) to a power of two, so
  // that no entry is ever paired with itself or carried up unhashed.
  std::vector<Digest> level(std::bit_ceil(leaves.size()), Digest{});
  std::copy(leaves.begin(), leaves.end(), level.begin());
  uint8_t node[65];
  node[0] = 1;
  while (level.size() > 1) {
    std::vector<Digest> up(level.size() / 2);
    for (size_t i = 0; i < up.size(); ++i) {
      std::memcpy(node + 1, level[2 * i].data(), 32);
      std::memcpy(node + 33, level[2 * i + 1].data(), 32);
      up[i] = keccak256(node);
    }
    level = std::move(up);
  }
  return level[0];
}

Digest hash_merkle_parent(const Digest& left, const Digest& right) {
  uint8_t node[65];
  node[0] = 1;
  std::memcpy(node + 1, left.data(), 32);
  std::memcpy(node + 33, right.data(), 32);
  return keccak256(node);
}

void MerkleAccumulator::add(const Digest& leaf) {
  // Like a binary increment: each complete subtree of the same height as
  // the one carried is its left sibling, and they join a level up.
  Digest carry = leaf;
  size_t h = 0;
  for (; (count_ >> h) & 1; ++h) carry = hash_merkle_parent(subtrees_[h], carry);
  subtrees_[h] = carry;
  ++count_;
}

Digest MerkleAccumulator::root() const {
  if (count_ == 0) return Digest{};
  if (count_ == 1) return subtrees_[0];
  // Up the right edge of the padded tree, from the leaves: `edge` is the
  // node at height h that holds the last leaves and padding (none while
  // the nodes to the right of every leaf are all padding).
  const size_t height = static_cast<size_t>(std::bit_width(count_ - 1));
  std::optional<Digest> edge;
  Digest zero{};  // Z_h
  for (size_t h = 0; h < height; ++h) {
    if ((count_ >> h) & 1) {
      // A complete subtree is a left child; its sibling is the edge or padding.
      edge = hash_merkle_parent(subtrees_[h], edge ? *edge : zero);
    } else if (edge) {
      edge = hash_merkle_parent(*edge, zero);
    }
    zero = hash_merkle_parent(zero, zero);
  }
  // A power of two: the one complete subtree is the tree.
  return edge ? *edge : subtrees_[height];
}

}  // namespace protocol::hash
