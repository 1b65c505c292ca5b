#pragma once

// The scalar SHA-256 round shared by every block function. Plain C++: when
// inlined into a function compiled for BMI2 the rotations become RORX.

#include <cstdint>

namespace cppcrypto {
namespace detail {

inline __attribute__((always_inline)) uint32_t sha256_rotr(uint32_t x, unsigned n)
{
    return (x >> n) | (x << (32 - n));
}

inline __attribute__((always_inline)) uint32_t sha256_Sigma0(uint32_t a)
{
    return sha256_rotr(a, 2) ^ sha256_rotr(a, 13) ^ sha256_rotr(a, 22);
}

inline __attribute__((always_inline)) uint32_t sha256_Sigma1(uint32_t e)
{
    return sha256_rotr(e, 6) ^ sha256_rotr(e, 11) ^ sha256_rotr(e, 25);
}

inline __attribute__((always_inline)) uint32_t sha256_sigma0(uint32_t x)
{
    return sha256_rotr(x, 7) ^ sha256_rotr(x, 18) ^ (x >> 3);
}

inline __attribute__((always_inline)) uint32_t sha256_sigma1(uint32_t x)
{
    return sha256_rotr(x, 17) ^ sha256_rotr(x, 19) ^ (x >> 10);
}

inline __attribute__((always_inline)) uint32_t sha256_Ch(uint32_t e, uint32_t f, uint32_t g)
{
    return g ^ (e & (f ^ g));
}

// b ^ c here is a ^ b of the round before, so the compiler computes it once.
inline __attribute__((always_inline)) uint32_t sha256_Maj(uint32_t a, uint32_t b, uint32_t c)
{
    return b ^ ((a ^ b) & (b ^ c));
}

}  // namespace detail
}  // namespace cppcrypto

// Keeps the compiler from reassociating a sum across this point.
#define CPPCRYPTO_SHA256_PIN(x) __asm__("" : "+r"(x))

// One round: wk is W[t] + K[t]. The caller rotates the names of the eight
// working variables instead of moving values: after the round, h holds the
// new a and d the new e. The sums are pinned in the order that keeps the
// chain from e to the new e short: h + wk is ready long before e is, Ch
// takes two steps from e, Sigma1 three, so Sigma1 is added last.
#define CPPCRYPTO_SHA256_ROUND(a, b, c, d, e, f, g, h, wk)                  \
    do {                                                                    \
        uint32_t u_ = h + (wk);                                             \
        CPPCRYPTO_SHA256_PIN(u_);                                           \
        u_ += ::cppcrypto::detail::sha256_Ch(e, f, g);                      \
        CPPCRYPTO_SHA256_PIN(u_);                                           \
        u_ += ::cppcrypto::detail::sha256_Sigma1(e);                        \
        CPPCRYPTO_SHA256_PIN(u_);                                           \
        d += u_;                                                            \
        u_ += ::cppcrypto::detail::sha256_Maj(a, b, c);                     \
        CPPCRYPTO_SHA256_PIN(u_);                                           \
        h = u_ + ::cppcrypto::detail::sha256_Sigma0(a);                     \
    } while (0)

// Four rounds from wk[0..3], starting with the variables in their home
// positions (i == 0) or rotated by four (i == 4).
#define CPPCRYPTO_SHA256_4ROUNDS_A(wk)                                   \
    do {                                                                 \
        CPPCRYPTO_SHA256_ROUND(a, b, c, d, e, f, g, h, (wk)[0]);         \
        CPPCRYPTO_SHA256_ROUND(h, a, b, c, d, e, f, g, (wk)[1]);         \
        CPPCRYPTO_SHA256_ROUND(g, h, a, b, c, d, e, f, (wk)[2]);         \
        CPPCRYPTO_SHA256_ROUND(f, g, h, a, b, c, d, e, (wk)[3]);         \
    } while (0)
#define CPPCRYPTO_SHA256_4ROUNDS_B(wk)                                   \
    do {                                                                 \
        CPPCRYPTO_SHA256_ROUND(e, f, g, h, a, b, c, d, (wk)[0]);         \
        CPPCRYPTO_SHA256_ROUND(d, e, f, g, h, a, b, c, (wk)[1]);         \
        CPPCRYPTO_SHA256_ROUND(c, d, e, f, g, h, a, b, (wk)[2]);         \
        CPPCRYPTO_SHA256_ROUND(b, c, d, e, f, g, h, a, (wk)[3]);         \
    } while (0)

// The eight working variables from the chaining state, and their sums back
// into it once a block's 64 rounds are done.
#define CPPCRYPTO_SHA256_LOAD_STATE(state)                                \
    do {                                                                  \
        a = (state)[0], b = (state)[1], c = (state)[2], d = (state)[3];   \
        e = (state)[4], f = (state)[5], g = (state)[6], h = (state)[7];   \
    } while (0)
#define CPPCRYPTO_SHA256_ADD_STATE(state)                                 \
    do {                                                                  \
        (state)[0] += a, (state)[1] += b, (state)[2] += c, (state)[3] += d; \
        (state)[4] += e, (state)[5] += f, (state)[6] += g, (state)[7] += h; \
    } while (0)

// The message schedule as a window of four vectors x0..x3 of W: nx is the
// newest, and the oldest drops out.
#define CPPCRYPTO_SHA256_SHIFT_SCHEDULE(nx) \
    do {                                    \
        x0 = x1;                            \
        x1 = x2;                            \
        x2 = x3;                            \
        x3 = (nx);                          \
    } while (0)

// The 64 rounds of a block whose W + K words stand in groups of four, group j
// at wk + stride * j. SCHEDULE(j) stores group j; groups 4 to 15 are scheduled
// just ahead of the rounds that use them, so the vector work of the schedule
// overlaps the scalar rounds.
#define CPPCRYPTO_SHA256_64ROUNDS_SCHEDULED(SCHEDULE, wk, stride)           \
    do {                                                                    \
        for (int j_ = 0; j_ < 12; j_ += 2) {                                \
            SCHEDULE(j_ + 4);                                               \
            CPPCRYPTO_SHA256_4ROUNDS_A((wk) + (stride) * j_);               \
            SCHEDULE(j_ + 5);                                               \
            CPPCRYPTO_SHA256_4ROUNDS_B((wk) + (stride) * j_ + (stride));    \
        }                                                                   \
        for (int j_ = 12; j_ < 16; j_ += 2) {                               \
            CPPCRYPTO_SHA256_4ROUNDS_A((wk) + (stride) * j_);               \
            CPPCRYPTO_SHA256_4ROUNDS_B((wk) + (stride) * j_ + (stride));    \
        }                                                                   \
    } while (0)
