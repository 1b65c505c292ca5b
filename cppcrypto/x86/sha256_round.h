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

inline __attribute__((always_inline)) uint32_t sha256_Maj(uint32_t a, uint32_t b, uint32_t c)
{
    return (a & b) | (c & (a | b));
}

}  // namespace detail
}  // namespace cppcrypto

// One round: wk is W[t] + K[t]. The caller rotates the names of the eight
// working variables instead of moving values: after the round, h holds the
// new a and d the new e.
#define CPPCRYPTO_SHA256_ROUND(a, b, c, d, e, f, g, h, wk)                                          \
    do {                                                                                            \
        const uint32_t t1_ = h + ::cppcrypto::detail::sha256_Sigma1(e) +                            \
                             ::cppcrypto::detail::sha256_Ch(e, f, g) + (wk);                        \
        const uint32_t t2_ = ::cppcrypto::detail::sha256_Sigma0(a) + ::cppcrypto::detail::sha256_Maj(a, b, c); \
        d += t1_;                                                                                   \
        h = t1_ + t2_;                                                                              \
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
