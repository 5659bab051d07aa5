// The digests every hash of the mesh rests on.
//
// `keccak256` is Keccak-256 as Ethereum uses it (the original Keccak padding,
// domain byte 0x01), not FIPS 202 SHA3-256 (domain byte 0x06): the digests of
// the two differ. Merkle trees over the envelope log separate leaves from
// interior nodes by a one-byte prefix (0 for a leaf, 1 for a parent), so that
// no leaf can be passed off as a parent.
//
//   auto d = protocol::hash::keccak256(payload);
//   auto root = protocol::hash::merkle_root(leaves);
//   MerkleAccumulator tree;        // the same root, a leaf at a time
//   tree.add(leaf);
//   auto so_far = tree.root();
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/hex.hpp"

namespace protocol::hash {

using Digest = std::array<uint8_t, 32>;

Digest keccak256(base::ByteView data);

// Keccak-256 of the byte 0 followed by `data`.
Digest hash_merkle_leaf(base::ByteView data);

// The root over leaf hashes, taken as they are (not hashed again): no leaves
// give 32 zero bytes, one leaf is the root itself, more are padded with zero
// entries to a power of two and paired level by level with
// keccak256(1 || left || right).
Digest merkle_root(std::span<const Digest> leaves);

// keccak256(1 || left || right): the parent of two nodes.
Digest hash_merkle_parent(const Digest& left, const Digest& right);

// The root merkle_root gives, built a leaf at a time in constant memory: a
// log of millions of records, which peers can fill, never holds its leaves.
// Only the roots of the complete subtrees so far are kept, one a set bit of
// the count. root() completes the tree on the right with the roots of
// all-zero subtrees (Z_0 = 32 zero bytes, Z_h+1 = parent(Z_h, Z_h)), which
// is what padding with zero leaves amounts to; it changes nothing, so a copy
// or the object itself gives the root so far and goes on taking leaves.
class MerkleAccumulator {
 public:
  void add(const Digest& leaf);
  uint64_t count() const { return count_; }
  Digest root() const;

 private:
  // subtrees_[h] is the root over 2^h leaves while bit h of count_ is set.
  std::array<Digest, 64> subtrees_{};
  uint64_t count_ = 0;
};

// Incremental Keccak-256, for input that arrives in pieces.
class Keccak256 {
 public:
  Keccak256() = default;
  void update(base::ByteView data);
  // Pads, squeezes and leaves the object spent; call reset() to reuse it.
  Digest finish();
  void reset();

 private:
  std::array<uint64_t, 25> state_{};
  std::array<uint8_t, 136> block_{};
  size_t used_ = 0;
};

}  // namespace protocol::hash
