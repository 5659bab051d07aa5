// Envelope::validate against a bare libsodium verify of the same bytes, and
// the CBOR round trip of an envelope against one verify.
#include <sodium.h>

#include <functional>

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
    int r = crypto_sign_verify_detached(e.signature.data(), msg.data(), msg.size(), e.sender.data());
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

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  return bench::run_and_report(argc, argv, [](const bench::RatioReporter& r) {
    double verify = r.time("BM_LibsodiumVerify");
    double validate = r.time("BM_EnvelopeValidate");
    double cbor = r.time("BM_EnvelopeCborRoundTrip");
    double rate_ratio = validate > 0 ? verify / validate : 0.0;
    double cost_ratio = verify > 0 ? cbor / verify : 0.0;
    return std::vector<bench::Ratio>{
        {"validate rate / libsodium verify rate", rate_ratio, ">= 0.90", rate_ratio >= 0.9},
        {"CBOR encode+decode (1 KiB) / one verify", cost_ratio, "< 0.05", cost_ratio < 0.05},
    };
  });
}
