// SHA-256 block function for processors with AVX2 and BMI2: the message
// schedules of two blocks run side by side in the two lanes of YMM registers
// while the scalar rounds (RORX rotations) work through the first block; the
// second block's rounds then take their W + K from the stored schedule.

#include <immintrin.h>

#include "cppcrypto/x86/sha256_blocks.h"
#include "cppcrypto/x86/sha256_round.h"
#include "cppcrypto/wipe.h"

using namespace cppcrypto::detail;

#define CPPCRYPTO_AVX2 __attribute__((target("avx2,bmi2")))

namespace {

// K in the layout of the stored schedule: each group of four constants twice.
struct doubled_k {
    alignas(32) uint32_t k[128];
    constexpr doubled_k() : k()
    {
        for (int i = 0; i < 64; ++i) {
            k[(i / 4) * 8 + i % 4] = SHA256_K[i];
            k[(i / 4) * 8 + 4 + i % 4] = SHA256_K[i];
        }
    }
};
constexpr doubled_k kK2;

CPPCRYPTO_AVX2 inline __attribute__((always_inline)) __m256i sigma0_x8(__m256i x)
{
    __m256i r = _mm256_xor_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
    r = _mm256_xor_si256(r, _mm256_xor_si256(_mm256_srli_epi32(x, 18), _mm256_slli_epi32(x, 14)));
    return _mm256_xor_si256(r, _mm256_srli_epi32(x, 3));
}

CPPCRYPTO_AVX2 inline __attribute__((always_inline)) __m256i sigma1_x8(__m256i x)
{
    __m256i r = _mm256_xor_si256(_mm256_srli_epi32(x, 17), _mm256_slli_epi32(x, 15));
    r = _mm256_xor_si256(r, _mm256_xor_si256(_mm256_srli_epi32(x, 19), _mm256_slli_epi32(x, 13)));
    return _mm256_xor_si256(r, _mm256_srli_epi32(x, 10));
}

// Four new schedule words per lane; see sha256_schedule_x4.
CPPCRYPTO_AVX2 inline __attribute__((always_inline)) __m256i schedule_x8(__m256i x0, __m256i x1, __m256i x2, __m256i x3)
{
    __m256i t = _mm256_add_epi32(x0, sigma0_x8(_mm256_alignr_epi8(x1, x0, 4)));
    t = _mm256_add_epi32(t, _mm256_alignr_epi8(x3, x2, 4));
    t = _mm256_add_epi32(t, _mm256_srli_si256(sigma1_x8(x3), 8));
    return _mm256_add_epi32(t, _mm256_slli_si256(sigma1_x8(t), 8));
}

// Sixteen bytes of block a in the low lane, those of block b in the high one.
CPPCRYPTO_AVX2 inline __attribute__((always_inline)) __m256i load_be_pair(const unsigned char* a, const unsigned char* b, __m256i swap)
{
    const __m256i x = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
    return _mm256_shuffle_epi8(x, swap);
}

}  // namespace

extern "C" CPPCRYPTO_AVX2 void _sha256_rorx(const void* data, uint32_t state[8], uint64_t num_blks)
{
    const __m256i swap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3,
                                         12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const __m256i* k = reinterpret_cast<const __m256i*>(kK2.k);
    // Group j: W + K of block a in wk[8j..8j+3], of block b in wk[8j+4..8j+7].
    alignas(32) uint32_t wk[128];

    while (num_blks > 0) {
        // A lone last block fills both lanes; its second copy is not used.
        const bool pair = num_blks >= 2;
        const unsigned char* q = pair ? p + 64 : p;
        __m256i x0 = load_be_pair(p, q, swap);
        __m256i x1 = load_be_pair(p + 16, q + 16, swap);
        __m256i x2 = load_be_pair(p + 32, q + 32, swap);
        __m256i x3 = load_be_pair(p + 48, q + 48, swap);
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk), _mm256_add_epi32(x0, _mm256_load_si256(k)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 8), _mm256_add_epi32(x1, _mm256_load_si256(k + 1)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 16), _mm256_add_epi32(x2, _mm256_load_si256(k + 2)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 24), _mm256_add_epi32(x3, _mm256_load_si256(k + 3)));

        uint32_t a, b, c, d, e, f, g, h;
        CPPCRYPTO_SHA256_LOAD_STATE(state);

#define RORX_SCHEDULE(j)                                                                              \
    do {                                                                                              \
        const __m256i nx = schedule_x8(x0, x1, x2, x3);                                               \
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 8 * (j)), _mm256_add_epi32(nx, _mm256_load_si256(k + (j)))); \
        CPPCRYPTO_SHA256_SHIFT_SCHEDULE(nx);                                                          \
    } while (0)

        CPPCRYPTO_SHA256_64ROUNDS_SCHEDULED(RORX_SCHEDULE, wk, 8);
#undef RORX_SCHEDULE

        CPPCRYPTO_SHA256_ADD_STATE(state);

        if (pair) {
            CPPCRYPTO_SHA256_LOAD_STATE(state);
            for (int j = 0; j < 16; j += 2) {
                CPPCRYPTO_SHA256_4ROUNDS_A(wk + 8 * j + 4);
                CPPCRYPTO_SHA256_4ROUNDS_B(wk + 8 * j + 12);
            }
            CPPCRYPTO_SHA256_ADD_STATE(state);
            p += 128;
            num_blks -= 2;
        } else {
            p += 64;
            num_blks -= 1;
        }
    }
    cppcrypto::secure_wipe(wk, sizeof(wk));
}
