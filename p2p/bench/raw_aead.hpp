// The AEAD of our Noise sessions (ChaCha20-Poly1305, OpenSSL's) sealing
// messages of one size with nothing around it: the rate the connection
// benchmarks set their stream figures against.
#pragma once

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace p2p::bench {

// One seal of a `size`-byte message per iteration, a fresh nonce each.
inline void raw_chacha20poly1305_seal(benchmark::State& state, size_t size) {
  std::vector<uint8_t> key(32, 7), iv(12, 0), in(size, 1), out(size), tag(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  uint64_t n = 0;
  for (auto _ : state) {
    std::memcpy(iv.data() + 4, &n, 8);
    ++n;
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    benchmark::DoNotOptimize(tag.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace p2p::bench
