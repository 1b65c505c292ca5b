#pragma once

// The four-word SHA-256 message schedule step and its W + K store on 128-bit vectors. Only SSE2
// operations, so it inlines into the SSE2 and the SSE4 routines alike.

#include <emmintrin.h>

#include <cstdint>

namespace cppcrypto {
namespace detail {

static inline __attribute__((always_inline)) __m128i sha256_sigma0_x4(__m128i x)
{
    __m128i r = _mm_xor_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
    r = _mm_xor_si128(r, _mm_xor_si128(_mm_srli_epi32(x, 18), _mm_slli_epi32(x, 14)));
    return _mm_xor_si128(r, _mm_srli_epi32(x, 3));
}

static inline __attribute__((always_inline)) __m128i sha256_sigma1_x4(__m128i x)
{
    __m128i r = _mm_xor_si128(_mm_srli_epi32(x, 17), _mm_slli_epi32(x, 15));
    r = _mm_xor_si128(r, _mm_xor_si128(_mm_srli_epi32(x, 19), _mm_slli_epi32(x, 13)));
    return _mm_xor_si128(r, _mm_srli_epi32(x, 10));
}

// W[t..t+3] from x0 = W[t-16..t-13], w15 = W[t-15..t-12], w7 = W[t-7..t-4]
// and x3 = W[t-4..t-1]. W[t+2] and W[t+3] need sigma1 of W[t] and W[t+1],
// so the sigma1 part is added in two halves.
static inline __attribute__((always_inline)) __m128i sha256_schedule_x4(__m128i x0, __m128i w15, __m128i w7, __m128i x3)
{
    __m128i t = _mm_add_epi32(_mm_add_epi32(x0, sha256_sigma0_x4(w15)), w7);
    t = _mm_add_epi32(t, _mm_srli_si128(sha256_sigma1_x4(x3), 8));
    return _mm_add_epi32(t, _mm_slli_si128(sha256_sigma1_x4(t), 8));
}

// Group j of the schedule, x = W[4j..4j+3], stored as W + K at wk + 4j.
static inline __attribute__((always_inline)) void sha256_store_wk_x4(uint32_t* wk, const __m128i* k, int j, __m128i x)
{
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * j), _mm_add_epi32(x, _mm_load_si128(k + j)));
}

// The first four groups, the block's own words.
static inline __attribute__((always_inline)) void sha256_store_first_wk_x4(uint32_t* wk, const __m128i* k, __m128i x0,
                                                                         __m128i x1, __m128i x2, __m128i x3)
{
    sha256_store_wk_x4(wk, k, 0, x0);
    sha256_store_wk_x4(wk, k, 1, x1);
    sha256_store_wk_x4(wk, k, 2, x2);
    sha256_store_wk_x4(wk, k, 3, x3);
}

}  // namespace detail
}  // namespace cppcrypto
