#include "protocol/hash.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace protocol::hash {
namespace {

std::string digest_hex(const Digest& d) { return base::to_hex(d); }

base::Bytes pattern(size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

Digest digest_of(uint8_t fill) {
  Digest d;
  d.fill(fill);
  return d;
}

Digest parent(const Digest& l, const Digest& r) {
  base::Bytes b{1};
  b.insert(b.end(), l.begin(), l.end());
  b.insert(b.end(), r.begin(), r.end());
  return keccak256(b);
}

TEST(Keccak256, PublishedVectors) {
  struct Case {
    std::string input;
    std::string digest;
  } cases[] = {
      // Keccak-256, not SHA3-256 (whose empty digest is a7ffc6f8...).
      {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {"The quick brown fox jumps over the lazy dog",
       "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
  };
  for (const auto& c : cases) EXPECT_EQ(digest_hex(keccak256(base::as_bytes(c.input))), c.digest) << c.input;
}

// Lengths around the 136-byte rate, digests from an independent
// implementation (@noble/hashes keccak_256) over bytes i*7+3.
TEST(Keccak256, BlockBoundaries) {
  struct Case {
    size_t n;
    std::string digest;
  } cases[] = {
      {1, "69c322e3248a5dfc29d73c5b0553b0185a35cd5bb6386747517ef7e53b15e287"},
      {135, "00ef96af9cf4b24c7f269d922294444a197d0a33638c2e56634c57e892103a8f"},
      {136, "742061bcad767ed4c4f5883b1dcb1aad11afdcc140dc469d953759b127b9f9ed"},
      {137, "e3371f61e770abf254c34239c3b0099ad90594507415bc81dd0a10b9692bbf2a"},
      {272, "ac141fd7b0a0ffcd2e967254d508da3ec616596493c36fa304425647d90e6de5"},
      {1000, "80cdc8dd52cbb3dbaea8f383209893fa2bb52efbd5aedbb4b26dcfe307fcdc9b"},
  };
  for (const auto& c : cases) {
    auto data = pattern(c.n);
    EXPECT_EQ(digest_hex(keccak256(data)), c.digest) << c.n;
    // Fed in uneven pieces the incremental form gives the same digest.
    for (size_t piece : {1u, 5u, 135u, 137u}) {
      Keccak256 k;
      for (size_t off = 0; off < data.size(); off += piece)
        k.update(base::ByteView(data).subspan(off, std::min(piece, data.size() - off)));
      EXPECT_EQ(digest_hex(k.finish()), c.digest) << c.n << " in pieces of " << piece;
    }
  }
}

TEST(MerkleLeaf, PrefixesZeroByte) {
  uint8_t zero = 0;
  EXPECT_EQ(hash_merkle_leaf({}), keccak256({&zero, 1}));
  EXPECT_NE(hash_merkle_leaf({}), keccak256({}));
  base::Bytes data{1, 2, 3};
  base::Bytes prefixed{0, 1, 2, 3};
  EXPECT_EQ(hash_merkle_leaf(data), keccak256(prefixed));
}

TEST(MerkleRoot, SmallTrees) {
  const Digest a = digest_of(0xaa), b = digest_of(0xbb), c = digest_of(0xcc), d = digest_of(0xdd),
               e = digest_of(0xee), z{};
  struct Case {
    const char* name;
    std::vector<Digest> leaves;
    Digest root;
  } cases[] = {
      {"none", {}, z},
      {"one zero leaf", {z}, z},
      {"one leaf is the root", {a}, a},
      {"two", {a, b}, parent(a, b)},
      {"two swapped", {b, a}, parent(b, a)},
      // Padding is 32 zero bytes, not a copy of the last leaf.
      {"three", {a, b, c}, parent(parent(a, b), parent(c, z))},
      {"four", {a, b, c, d}, parent(parent(a, b), parent(c, d))},
      {"five pads to eight", {a, b, c, d, e},
       parent(parent(parent(a, b), parent(c, d)), parent(parent(e, z), parent(z, z)))},
  };
  for (const auto& c : cases) EXPECT_EQ(merkle_root(c.leaves), c.root) << c.name;
  EXPECT_NE(merkle_root(std::vector<Digest>{a, b}), merkle_root(std::vector<Digest>{b, a}));
}

// The accumulator's root is the padded tree's, for counts on each side of a
// power of two (where the padding reaches the higher levels: there it is the
// root of an all-zero subtree, not 32 zero bytes) and for leaves that are
// zero themselves. A copy taken part-way gives the root so far and leaves
// the original to go on.
TEST(MerkleAccumulator, RootIsMerkleRootForEveryCount) {
  std::mt19937_64 rng(0x5eed);
  auto random_leaf = [&] {
    Digest d;
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
  };
  struct Case {
    const char* name;
    std::function<Digest(size_t)> leaf;
  } kinds[] = {
      {"random", [&](size_t) { return random_leaf(); }},
      {"zero leaves", [](size_t) { return Digest{}; }},
      {"zero every other", [&](size_t i) { return i % 2 ? Digest{} : random_leaf(); }},
  };
  for (const auto& kind : kinds) {
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 17u, 1000u}) {
      std::vector<Digest> leaves;
      MerkleAccumulator tree;
      std::optional<MerkleAccumulator> half;
      for (size_t i = 0; i < n; ++i) {
        if (i == n / 2) half = tree;
        leaves.push_back(kind.leaf(i));
        tree.add(leaves.back());
      }
      EXPECT_EQ(tree.count(), n) << kind.name << " n=" << n;
      EXPECT_EQ(tree.root(), merkle_root(leaves)) << kind.name << " n=" << n;
      EXPECT_EQ(tree.root(), tree.root()) << "root() ends nothing: " << kind.name << " n=" << n;
      if (half) {
        EXPECT_EQ(half->count(), n / 2);
        EXPECT_EQ(half->root(), merkle_root(std::span(leaves).first(n / 2))) << kind.name << " half of n=" << n;
      }
    }
  }
  // Every count up to 70, the root so far taken from the same object as it
  // grows.
  std::vector<Digest> leaves;
  MerkleAccumulator tree;
  EXPECT_EQ(tree.root(), Digest{});
  for (size_t n = 1; n <= 70; ++n) {
    leaves.push_back(random_leaf());
    tree.add(leaves.back());
    EXPECT_EQ(tree.root(), merkle_root(leaves)) << "n=" << n;
  }
  // Three leaves by hand: the padding at height 1 is a zero leaf's pair.
  MerkleAccumulator three;
  for (const Digest& d : {digest_of(0xaa), digest_of(0xbb), digest_of(0xcc)}) three.add(d);
  EXPECT_EQ(three.root(), parent(parent(digest_of(0xaa), digest_of(0xbb)), parent(digest_of(0xcc), Digest{})));
  MerkleAccumulator five;
  for (uint8_t b : {0xaa, 0xbb, 0xcc, 0xdd, 0xee}) five.add(digest_of(b));
  const Digest z{};
  EXPECT_EQ(five.root(), parent(parent(parent(digest_of(0xaa), digest_of(0xbb)), parent(digest_of(0xcc), digest_of(0xdd))),
                                parent(parent(digest_of(0xee), z), parent(z, z))))
      << "padding above the leaves is the root of zero leaves, not zero bytes";
  EXPECT_EQ(hash_merkle_parent(digest_of(1), digest_of(2)), parent(digest_of(1), digest_of(2)));
}

}  // namespace
}  // namespace protocol::hash
