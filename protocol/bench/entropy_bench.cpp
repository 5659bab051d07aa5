// entropy::compute over a full batch (1000 entries per list) with a growing
// number of message timestamps, and the batch hash of a full batch.
#include <functional>
#include <random>

#include "protocol/entropy.hpp"
#include "ratio_report.hpp"

namespace {

// The fixed seed gives both benchmarks the same batch on each run; adding or reordering a draw
// changes the values after it.
protocol::BehaviorBatch full_batch() {
  std::mt19937_64 rng(7);
  protocol::BehaviorBatch b;
  for (size_t i = 0; i < protocol::kMaxBatchListEntries; ++i) {
    protocol::BidValueEntry bid;
    bid.agent[0] = static_cast<uint8_t>(rng());
    // The random shift of 0 to 63 bits spreads bids over many magnitudes: a shift of 60 leaves a
    // value below 16.
    bid.value = static_cast<protocol::cbor::int128>(rng() >> (rng() % 64));
    b.bid_values.push_back(bid);
    protocol::TaskSelectionEntry sel;
    sel.agent[0] = static_cast<uint8_t>(rng() % 50);
    sel.agent[1] = static_cast<uint8_t>(rng());
    b.task_selections.push_back(sel);
    b.verifier_ids.push_back(sel);
    protocol::FeedbackEventEntry fb;
    // The subtraction wraps in unsigned arithmetic and the cast brings it back: remainder 0 gives
    // -100, 200 gives 100.
    fb.score = static_cast<int8_t>(rng() % 201 - 100);
    b.feedback_events.push_back(fb);
  }
  return b;
}

void BM_EntropyCompute(benchmark::State& state) {
  auto batch = full_batch();
  std::mt19937_64 rng(9);
  std::vector<uint64_t> slots(static_cast<size_t>(state.range(0)));
  // Slots are unsorted and may repeat, from 300,000,000 to 300,215,999.
  for (auto& s : slots) s = 300'000'000 + rng() % 216'000;
  for (auto _ : state) benchmark::DoNotOptimize(protocol::entropy::compute(batch, slots, protocol::entropy::kNodeParams));
  // This is the N against which Complexity fits its curve.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EntropyCompute)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oNLogN);

void BM_BatchHashFull(benchmark::State& state) {
  // Built before the loop, so its cost is not timed.
  auto batch = full_batch();
  for (auto _ : state) benchmark::DoNotOptimize(batch.batch_hash());
}
BENCHMARK(BM_BatchHashFull);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_and_report(argc, argv, [](const bench::RatioReporter&) { return std::vector<bench::Ratio>{}; });
}
