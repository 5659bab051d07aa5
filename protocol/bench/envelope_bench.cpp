// Envelope::validate against a bare libsodium verify of the same bytes (the
// strict check of base/ed25519.hpp, one call into libsodium), and the CBOR
// round trip of an envelope against one verify.
#include <functional>

#include "base/ed25519.hpp"
#include "protocol/envelope.hpp"
#include "ratio_report.hpp"

namespace {

using protocol::Envelope;

Envelope make(size_t payload_size) {
  static const auto key = protocol::ed25519::SigningKey::from_seed(protocol::ed25519::Seed{42});
  protocol::AgentId recipient{};
  recipient[0] = 1;
  return Envelope::build(protocol::MsgType::DELIVER, key.public_key(), recipient, 123456, 9,
                         protocol::ConversationId{7}, base::Bytes(payload_size, 0x5a), key);
}

void BM_LibsodiumVerify(benchmark::State& state) {
  auto e = make(256);
  auto msg = e.signing_bytes();
  for (auto _ : state) {
    bool r = base::ed25519::verify_strict(e.sender, msg, e.signature);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LibsodiumVerify);

void BM_EnvelopeValidate(benchmark::State& state) {
  auto e = make(256);
  uint64_t now = e.timestamp;
  for (auto _ : state) {
    auto r = e.validate(8, e.sender, now);
    if (!r) state.SkipWithError("validation failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EnvelopeValidate);

void BM_EnvelopeCborRoundTrip(benchmark::State& state) {
  auto e = make(1024);
  for (auto _ : state) {
    auto wire = e.to_cbor();
    auto back = Envelope::from_cbor(*wire);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_EnvelopeCborRoundTrip);

// validate against a bare verify, alternately: time(verify) / time(validate)
// is validate's rate relative to verify's.
void BM_ValidateVsVerify(benchmark::State& state) {
  auto e = make(256);
  auto msg = e.signing_bytes();
  bench::interleaved(
      state, "validate_rate_ratio",
      [&] {
        bool r = base::ed25519::verify_strict(e.sender, msg, e.signature);
        benchmark::DoNotOptimize(r);
      },
      [&] { benchmark::DoNotOptimize(e.validate(8, e.sender, e.timestamp)); });
}
BENCHMARK(BM_ValidateVsVerify);

// CBOR encode plus decode of a 1 KiB-payload envelope against one verify.
void BM_CborVsVerify(benchmark::State& state) {
  auto small = make(256);
  auto msg = small.signing_bytes();
  auto large = make(1024);
  bench::interleaved(
      state, "cbor_cost_ratio", [&] { benchmark::DoNotOptimize(Envelope::from_cbor(*large.to_cbor())); },
      [&] {
        bool r = base::ed25519::verify_strict(small.sender, msg, small.signature);
        benchmark::DoNotOptimize(r);
      },
      64);
}
BENCHMARK(BM_CborVsVerify);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_and_report(argc, argv, [](const bench::RatioReporter& r) {
    // Measured alternately in one benchmark each, so that load changes
    // during the run do not favour one side.
    double rate_ratio = r.counter("BM_ValidateVsVerify:validate_rate_ratio");
    double cost_ratio = r.counter("BM_CborVsVerify:cbor_cost_ratio");
    return std::vector<bench::Ratio>{
        {"validate rate / libsodium verify rate", rate_ratio, ">= 0.90", rate_ratio >= 0.9},
        {"CBOR encode+decode (1 KiB) / one verify", cost_ratio, "< 0.05", cost_ratio < 0.05},
    };
  });
}
