// Keccak-256 against OpenSSL's SHA3-256 (the same permutation, other
// padding) over 64 KiB, and merkle_root and MerkleAccumulator over growing
// leaf counts.
#include <openssl/evp.h>

#include <functional>
#include <vector>

#include "protocol/hash.hpp"
#include "ratio_report.hpp"

namespace {

using protocol::hash::Digest;

// The buffer is filled once, on the first call, and later calls return the same object, so both
// hashes read identical bytes. Callers fetch it before their loops, which keeps the fill out of
// the timings.
const base::Bytes& block64k() {
  static const base::Bytes data = [] {
    base::Bytes b(64 * 1024);
    // The cast keeps the low 8 bits: i = 9 gives 279, stored as 23.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31);
    return b;
  }();
  return data;
}

void BM_Keccak256_64KiB(benchmark::State& state) {
  const auto& data = block64k();
  for (auto _ : state) benchmark::DoNotOptimize(protocol::hash::keccak256(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Keccak256_64KiB);

void BM_OpenSslSha3_256_64KiB(benchmark::State& state) {
  const auto& data = block64k();
  unsigned char out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    // One-shot digest; `out` must hold the 32 bytes that SHA3-256 produces.
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha3_256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_OpenSslSha3_256_64KiB);

// The two alternately: time(SHA3) / time(Keccak) is Keccak's relative speed.
void BM_KeccakVsSha3(benchmark::State& state) {
  const auto& data = block64k();
  unsigned char out[32];
  unsigned int len = 0;
  // The order of the two lambdas matters: the first one's time is the numerator. 200 us for SHA3
  // and 250 us for Keccak give 0.8; swapped, they would give 1.25.
  bench::interleaved(
      state, "keccak_speed_ratio",
      [&] {
        EVP_Digest(data.data(), data.size(), out, &len, EVP_sha3_256(), nullptr);
        benchmark::DoNotOptimize(out);
      },
      [&] { benchmark::DoNotOptimize(protocol::hash::keccak256(data)); });
}
BENCHMARK(BM_KeccakVsSha3);

void BM_MerkleRoot(benchmark::State& state) {
  std::vector<Digest> leaves(static_cast<size_t>(state.range(0)));
  // The index goes into the first two bytes, low byte first: leaf 1000 starts e8 03. Leaves repeat
  // from 65536 on, so the 100000 run contains duplicates.
  for (size_t i = 0; i < leaves.size(); ++i) leaves[i][0] = static_cast<uint8_t>(i), leaves[i][1] = static_cast<uint8_t>(i >> 8);
  for (auto _ : state) benchmark::DoNotOptimize(protocol::hash::merkle_root(leaves));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MerkleRoot)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);

// The same root a leaf at a time, as the envelope log builds it.
void BM_MerkleAccumulator(benchmark::State& state) {
  std::vector<Digest> leaves(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < leaves.size(); ++i) leaves[i][0] = static_cast<uint8_t>(i), leaves[i][1] = static_cast<uint8_t>(i >> 8);
  for (auto _ : state) {
    // A new tree for each iteration, so the time covers every add plus the root.
    protocol::hash::MerkleAccumulator tree;
    for (const Digest& d : leaves) tree.add(d);
    benchmark::DoNotOptimize(tree.root());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MerkleAccumulator)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_and_report(argc, argv, [](const bench::RatioReporter& r) {
    // The key must match the benchmark's name and the counter string given to `interleaved`. If
    // the benchmark was filtered out, this is 0 and the ratio line is not printed.
    double speed = r.counter("BM_KeccakVsSha3:keccak_speed_ratio");
    return std::vector<bench::Ratio>{{"keccak256 speed / OpenSSL SHA3-256 speed", speed, ">= 0.80", speed >= 0.8}};
  });
}
