// Throughput of the cryptographic primitives at 64 bytes and 16 KiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "cppcrypto/cpuinfo.h"
#include "cppcrypto/ctr.h"
#include "cppcrypto/hmac.h"
#include "cppcrypto/kuznyechik.h"
#include "cppcrypto/md5.h"
#include "cppcrypto/sha256.h"
#include "cppcrypto/x86/sha256_blocks.h"

namespace {

// Deterministic filler where byte i is the low 8 bits of i * 131 + 7, for example 7, 138 and 13
// for i = 0, 1 and 2.
std::vector<unsigned char> message(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

// The block functions alone, on whole blocks.
using block_fn = void (*)(uint32_t*, const unsigned char*, size_t);

void BM_sha256_blocks(benchmark::State& state, block_fn fn, bool available)
{
    // Skips with an error instead of running, so the block function is never called on a processor
    // the availability flag rules out.
    if (!available) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    const auto msg = message(static_cast<size_t>(state.range(0)));
    alignas(32) uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (auto _ : state) {
        // Processes msg.size() / 64 whole blocks, so the 64- and 16384-byte runs give 1 and 256
        // blocks; h carries over between iterations, so each call continues from the previous
        // state.
        fn(h, msg.data(), msg.size() / 64);
        benchmark::DoNotOptimize(h);
    }
    // Counts range(0) bytes per iteration, which equals the bytes hashed only because both
    // arguments are multiples of 64.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// These adapters fit the block_fn signature: rorx and sse4 take the data before the state, and the
// sse2 routine takes a byte count, hence n * 64.
void rorx(uint32_t* h, const unsigned char* d, size_t n) { _sha256_rorx(d, h, n); }
void sse4(uint32_t* h, const unsigned char* d, size_t n) { _sha256_sse4(d, h, n); }
void sse2(uint32_t* h, const unsigned char* d, size_t n) { X86_SHA256_HashBlocks(h, d, n * 64); }
void portable(uint32_t* h, const unsigned char* d, size_t n) { cppcrypto::detail::sha256_transform_portable(h, d, n); }

// A whole digest through the crypto_hash interface, as the program computes one.
void hash_bench(benchmark::State& state, cppcrypto::crypto_hash& h)
{
    const auto msg = message(static_cast<size_t>(state.range(0)));
    // 64 bytes holds the 32-byte SHA-256 and 16-byte MD5 digests measured below.
    unsigned char out[64];
    for (auto _ : state) {
        // hash_string runs init, update and final on each call, so every iteration is one complete
        // digest.
        h.hash_string(msg.data(), msg.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_sha256(benchmark::State& state)
{
    cppcrypto::sha256 h;
    hash_bench(state, h);
}

void BM_md5(benchmark::State& state)
{
    cppcrypto::md5 h;
    hash_bench(state, h);
}

void BM_hmac_sha256(benchmark::State& state)
{
    cppcrypto::sha256 proto;
    // Keyed once outside the timed loop; each iteration pays only for the inner and outer passes.
    cppcrypto::hmac h(proto, std::string("a salt string of some length"));
    hash_bench(state, h);
}

// A keyed CTR object encrypting one message after the other (one keystream).
void BM_kuznyechik_ctr(benchmark::State& state)
{
    const auto msg = message(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(msg.size());
    const auto key = message(32);
    // The 2-byte IV fills the first two counter bytes, and ctr::init zeroes the rest.
    const unsigned char iv[2] = {0x12, 0x34};
    cppcrypto::kuznyechik k;
    cppcrypto::ctr c(k);
    // Keyed before the loop, so the keystream keeps running and each iteration uses the counters
    // that follow the previous one.
    c.init(key.data(), key.size(), iv, sizeof(iv));
    for (auto _ : state) {
        c.encrypt(msg.data(), msg.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// As the program uses it: a fresh key schedule for every message.
void BM_kuznyechik_ctr_with_init(benchmark::State& state)
{
    const auto msg = message(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(msg.size());
    const auto key = message(32);
    const unsigned char iv[2] = {0x12, 0x34};
    cppcrypto::kuznyechik k;
    cppcrypto::ctr c(k);
    for (auto _ : state) {
        // init() inside the loop puts the key schedule and the counter reset into every timed
        // iteration.
        c.init(key.data(), key.size(), iv, sizeof(iv));
        c.encrypt(msg.data(), msg.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

using cppcrypto::cpu_info;

}  // namespace

// Each captured benchmark receives its adapter and an availability flag evaluated at registration;
// rorx also needs the operating system to save YMM state.
BENCHMARK_CAPTURE(BM_sha256_blocks, rorx, rorx, cpu_info::avx2() && cpu_info::bmi2() && cpu_info::os_avx_enabled())
    ->Arg(64)->Arg(16384);
BENCHMARK_CAPTURE(BM_sha256_blocks, sse4, sse4, cpu_info::sse41() && cpu_info::ssse3())->Arg(64)->Arg(16384);
BENCHMARK_CAPTURE(BM_sha256_blocks, sse2, sse2, cpu_info::sse2())->Arg(64)->Arg(16384);
BENCHMARK_CAPTURE(BM_sha256_blocks, portable, portable, true)->Arg(64)->Arg(16384);
BENCHMARK(BM_sha256)->Arg(64)->Arg(16384);
BENCHMARK(BM_md5)->Arg(64)->Arg(16384);
// The extra 32-byte case is a message shorter than one SHA-256 block.
BENCHMARK(BM_hmac_sha256)->Arg(32)->Arg(64)->Arg(16384);
BENCHMARK(BM_kuznyechik_ctr)->Arg(64)->Arg(16384);
BENCHMARK(BM_kuznyechik_ctr_with_init)->Arg(64)->Arg(16384);

BENCHMARK_MAIN();
