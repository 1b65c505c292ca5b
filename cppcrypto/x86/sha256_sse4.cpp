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

// sigma1 of two words: a 64-bit shift of a doubled word w:w is a rotation of
// w, so three shifts give both rotations and the shift; the byte shuffle
// moves the two results to where they are added and zeroes the rest.
__attribute__((target("sse4.1,ssse3"), always_inline)) inline __m128i sigma1_pair(__m128i doubled, __m128i compact)
{
    __m128i r = _mm_xor_si128(_mm_srli_epi64(doubled, 17), _mm_srli_epi64(doubled, 19));
    r = _mm_xor_si128(r, _mm_srli_epi32(doubled, 10));
    return _mm_shuffle_epi8(r, compact);
}

// W[t..t+3] from W[t-16..t-1]; see sha256_schedule_x4.
__attribute__((target("sse4.1,ssse3"), always_inline)) inline __m128i schedule(__m128i x0, __m128i x1, __m128i x2, __m128i x3, __m128i to_low, __m128i to_high)
{
    __m128i t = _mm_add_epi32(x0, sha256_sigma0_x4(_mm_alignr_epi8(x1, x0, 4)));
    t = _mm_add_epi32(t, _mm_alignr_epi8(x3, x2, 4));
    t = _mm_add_epi32(t, sigma1_pair(_mm_shuffle_epi32(x3, 0xFA), to_low));
    return _mm_add_epi32(t, sigma1_pair(_mm_shuffle_epi32(t, 0x50), to_high));
}

}  // namespace

extern "C" __attribute__((target("sse4.1,ssse3"))) void _sha256_sse4(const void* data, uint32_t state[8], uint64_t num_blks)
{
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    // Words 0 and 2 to words 0 and 1 (to_low) or 2 and 3 (to_high), zeros elsewhere.
    const __m128i to_low = _mm_set_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 11, 10, 9, 8, 3, 2, 1, 0);
    const __m128i to_high = _mm_set_epi8(11, 10, 9, 8, 3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    alignas(16) uint32_t wk[64];

    for (; num_blks > 0; --num_blks, p += 64) {
        __m128i x0 = load_be_x4(p, swap);
        __m128i x1 = load_be_x4(p + 16, swap);
        __m128i x2 = load_be_x4(p + 32, swap);
        __m128i x3 = load_be_x4(p + 48, swap);
        const __m128i* k = reinterpret_cast<const __m128i*>(SHA256_K);
        sha256_store_first_wk_x4(wk, k, x0, x1, x2, x3);

        uint32_t a, b, c, d, e, f, g, h;
        CPPCRYPTO_SHA256_LOAD_STATE(state);

// One schedule step for group j (words 4j..4j+3), stored as W + K.
#define SSE4_SCHEDULE(j)                                                                              \
    do {                                                                                              \
        const __m128i nx = schedule(x0, x1, x2, x3, to_low, to_high); \
        sha256_store_wk_x4(wk, k, (j), nx);                                                           \
        CPPCRYPTO_SHA256_SHIFT_SCHEDULE(nx);                                                          \
    } while (0)

        CPPCRYPTO_SHA256_64ROUNDS_SCHEDULED(SSE4_SCHEDULE, wk, 4);
#undef SSE4_SCHEDULE

        CPPCRYPTO_SHA256_ADD_STATE(state);
    }
    cppcrypto::secure_wipe(wk, sizeof(wk));
}
