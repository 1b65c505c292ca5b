// SHA-256 block function for processors with SSE4.1: the message schedule
// runs four words at a time in XMM registers, beside the scalar rounds.

#include <emmintrin.h>
#include <smmintrin.h>
#include <tmmintrin.h>

#include "cppcrypto/x86/sha256_blocks.h"
#include "cppcrypto/x86/sha256_round.h"
#include "cppcrypto/x86/sha256_sse.h"
#include "cppcrypto/wipe.h"

using namespace cppcrypto::detail;

namespace {

__attribute__((target("sse4.1,ssse3"), always_inline)) inline __m128i load_be_x4(const unsigned char* p, __m128i swap)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

}  // namespace

extern "C" __attribute__((target("sse4.1,ssse3"))) void _sha256_sse4(const void* data, uint32_t state[8], uint64_t num_blks)
{
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    alignas(16) uint32_t wk[64];

    for (; num_blks > 0; --num_blks, p += 64) {
        __m128i x0 = load_be_x4(p, swap);
        __m128i x1 = load_be_x4(p + 16, swap);
        __m128i x2 = load_be_x4(p + 32, swap);
        __m128i x3 = load_be_x4(p + 48, swap);
        const __m128i* k = reinterpret_cast<const __m128i*>(SHA256_K);
        _mm_store_si128(reinterpret_cast<__m128i*>(wk), _mm_add_epi32(x0, _mm_load_si128(k)));
        _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4), _mm_add_epi32(x1, _mm_load_si128(k + 1)));
        _mm_store_si128(reinterpret_cast<__m128i*>(wk + 8), _mm_add_epi32(x2, _mm_load_si128(k + 2)));
        _mm_store_si128(reinterpret_cast<__m128i*>(wk + 12), _mm_add_epi32(x3, _mm_load_si128(k + 3)));

        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

// One schedule step for group j (words 4j..4j+3), stored as W + K.
#define SSE4_SCHEDULE(j)                                                                              \
    do {                                                                                              \
        const __m128i nx = sha256_schedule_x4(x0, _mm_alignr_epi8(x1, x0, 4), _mm_alignr_epi8(x3, x2, 4), x3); \
        _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * (j)), _mm_add_epi32(nx, _mm_load_si128(k + (j)))); \
        x0 = x1;                                                                                      \
        x1 = x2;                                                                                      \
        x2 = x3;                                                                                      \
        x3 = nx;                                                                                      \
    } while (0)

        for (int j = 0; j < 12; j += 2) {
            SSE4_SCHEDULE(j + 4);
            CPPCRYPTO_SHA256_4ROUNDS_A(wk + 4 * j);
            SSE4_SCHEDULE(j + 5);
            CPPCRYPTO_SHA256_4ROUNDS_B(wk + 4 * j + 4);
        }
        for (int j = 12; j < 16; j += 2) {
            CPPCRYPTO_SHA256_4ROUNDS_A(wk + 4 * j);
            CPPCRYPTO_SHA256_4ROUNDS_B(wk + 4 * j + 4);
        }
#undef SSE4_SCHEDULE

        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
    cppcrypto::secure_wipe(wk, sizeof(wk));
}
