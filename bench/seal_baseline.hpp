// OpenSSL's own AES-GCM seal rate on one core: the same EVP calls the stream
// cipher makes, without the layer around them. The baseline for sealing figures.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vorl/mux.hpp"

namespace bench {

// The stream key of a benchmark config (derived once per process).
inline const std::vector<uint8_t>& Key() {
    static const std::vector<uint8_t> key = [] {
        vorl::Config c;
        c.Password = "benchmark";
        return c.getKey();
    }();
    return key;
}

// One context keyed once; per buffer of n bytes: set the IV, encrypt, finish and
// take the tag. evpName is OpenSSL's name ("AES-128-GCM").
inline void OpensslSeal(benchmark::State& state, const char* evpName, size_t n) {
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, evpName, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[12] = {0, 0, 0, 1};
    if (!aes || !ctx || EVP_EncryptInit_ex2(ctx, aes, Key().data(), nullptr, nullptr) != 1) {
        std::fprintf(stderr, "OpenSSL %s set-up failed\n", evpName);
        std::abort();
    }
    std::vector<uint8_t> plain(n, 0x5a), out(n + 16);
    for (auto _ : state) {
        int len = 0;
        if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) != 1 ||
            EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), int(n)) != 1 ||
            EVP_EncryptFinal_ex(ctx, out.data() + len, &len) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n) != 1) {
            state.SkipWithError("openssl seal failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(aes);
}

}  // namespace bench
