// Sealing and opening rates of the stream cipher, beside OpenSSL's own AES-GCM
// rate on one core (the same EVP calls without our wrapper) as the baseline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "seal_baseline.hpp"
#include "vorl/cipher.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Any error ends the process here, so the benchmarks never run with a missing cipher. The cipher
// is always made for stream 1.
std::unique_ptr<vorl::Cipher> mustCipher(const char* type) {
    auto made = vorl::NewBlockCipher(type, bench::Key(), 1);
    if (!made) {
        std::fprintf(stderr, "NewBlockCipher(%s): %s\n", type, made.error().message().c_str());
        std::abort();
    }
    // The unique_ptr can't be copied, so it is moved out of the result.
    return std::move(*made);
}

void BM_Seal(benchmark::State& state, const char* type) {
    auto c = mustCipher(type);
    const size_t n = size_t(state.range(0));
    // Sealing adds Overhead() bytes to the n of plaintext. Both buffers are allocated before the
    // loop, so their allocation is not timed.
    Bytes plain(n, 0x5a), out(n + c->Overhead());
    for (auto _ : state) {
        if (c->Seal(plain, out)) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Only plaintext counts: 1000 iterations at 16 KiB give 16,384,000 bytes, without the
    // overhead.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_Open(benchmark::State& state, const char* type) {
    auto c = mustCipher(type);
    const size_t n = size_t(state.range(0));
    Bytes sealed, out(n);
    // Sealed once, untimed; every iteration then opens this same message.
    if (c->Encrypt(Bytes(n, 0x5a), sealed)) std::abort();
    for (auto _ : state) {
        size_t len = 0;
        if (c->Open(sealed, out, len)) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_OpensslSeal(benchmark::State& state, const char* evpName) {
    bench::OpensslSeal(state, evpName, size_t(state.range(0)));
}

// Per-stream set-up: table lookup, two contexts, two key schedules.
void BM_NewBlockCipher(benchmark::State& state, const char* type) {
    uint32_t id = 1;
    for (auto _ : state) {
        // The id grows before use, giving 3, 5, 7 and so on; it stays odd even when it wraps from
        // 4294967295 to 1. The result is destroyed within the iteration, so tear-down is timed
        // too.
        auto r = vorl::NewBlockCipher(type, bench::Key(), id += 2);
        benchmark::DoNotOptimize(r);
    }
}

// Plaintext bytes per operation: 16384 here, 524288 below.
constexpr int64_t small = 16 << 10;
constexpr int64_t large = 512 << 10;

}  // namespace

// The second argument only labels the run, as in BM_Seal/aes128/16384; the string reaches the
// function as type.
BENCHMARK_CAPTURE(BM_Seal, aes128, "aes-128-gcm")->Arg(small)->Arg(large);
BENCHMARK_CAPTURE(BM_Seal, aes192, "aes-192-gcm")->Arg(small)->Arg(large);
BENCHMARK_CAPTURE(BM_Seal, aes256, "aes-256-gcm")->Arg(small)->Arg(large);
BENCHMARK_CAPTURE(BM_Open, aes128, "aes-128-gcm")->Arg(small)->Arg(large);
BENCHMARK_CAPTURE(BM_Open, aes192, "aes-192-gcm")->Arg(small)->Arg(large);
BENCHMARK_CAPTURE(BM_Open, aes256, "aes-256-gcm")->Arg(small)->Arg(large);
// Same sizes as BM_Seal, so the rows compare directly.
BENCHMARK_CAPTURE(BM_OpensslSeal, aes128, "AES-128-GCM")->Arg(small)->Arg(large);
BENCHMARK_CAPTURE(BM_OpensslSeal, aes192, "AES-192-GCM")->Arg(small)->Arg(large);
BENCHMARK_CAPTURE(BM_OpensslSeal, aes256, "AES-256-GCM")->Arg(small)->Arg(large);
// No Arg, because this benchmark never reads state.range.
BENCHMARK_CAPTURE(BM_NewBlockCipher, aes128, "aes-128-gcm");
BENCHMARK_CAPTURE(BM_NewBlockCipher, aes256, "aes-256-gcm");

BENCHMARK_MAIN();
