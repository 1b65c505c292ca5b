// SHA-256 block function for any x86-64 processor (SSE2 is part of the
// architecture): the schedule in XMM registers, byte swaps without PSHUFB.

#include <emmintrin.h>

#include "cppcrypto/x86/sha256_blocks.h"
#include "cppcrypto/x86/sha256_round.h"
#include "cppcrypto/x86/sha256_sse.h"
#include "cppcrypto/wipe.h"

using namespace cppcrypto::detail;

namespace {

__attribute__((target("sse2"), always_inline)) inline __m128i load_be_x4(const unsigned char* p)
{
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    x = _mm_shufflelo_epi16(x, 0xB1);
    return _mm_shufflehi_epi16(x, 0xB1);
}

// Words 1..4 of the eight in (lo, hi), as PALIGNR would give them.
__attribute__((target("sse2"), always_inline)) inline __m128i words_1_to_4(__m128i hi, __m128i lo)
{
    return _mm_or_si128(_mm_srli_si128(lo, 4), _mm_slli_si128(hi, 12));
}

}  // namespace

extern "C" __attribute__((target("sse2"))) void X86_SHA256_HashBlocks(uint32_t* state, const void* data, size_t len)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    alignas(16) uint32_t wk[64];

    for (size_t num_blks = len / 64; num_blks > 0; --num_blks, p += 64) {
        __m128i x0 = load_be_x4(p);
        __m128i x1 = load_be_x4(p + 16);
        __m128i x2 = load_be_x4(p + 32);
        __m128i x3 = load_be_x4(p + 48);
        const __m128i* k = reinterpret_cast<const __m128i*>(SHA256_K);
        sha256_store_first_wk_x4(wk, k, x0, x1, x2, x3);

        uint32_t a, b, c, d, e, f, g, h;
        CPPCRYPTO_SHA256_LOAD_STATE(state);

#define SSE2_SCHEDULE(j)                                                                              \
    do {                                                                                              \
        const __m128i nx = sha256_schedule_x4(x0, words_1_to_4(x1, x0), words_1_to_4(x3, x2), x3);   \
        sha256_store_wk_x4(wk, k, (j), nx);                                                           \
        CPPCRYPTO_SHA256_SHIFT_SCHEDULE(nx);                                                          \
    } while (0)

        CPPCRYPTO_SHA256_64ROUNDS_SCHEDULED(SSE2_SCHEDULE, wk, 4);
#undef SSE2_SCHEDULE

        CPPCRYPTO_SHA256_ADD_STATE(state);
    }
    cppcrypto::secure_wipe(wk, sizeof(wk));
}
