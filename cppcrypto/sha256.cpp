/*
 * Computes SHA-256 and SHA-224. The constructor picks a block function from the processor's
 * features and stores it in transfunc, bound to H. update and finish reach the compression only
 * through transfunc. finish pads the message and rewrites H in place as big-endian digest bytes,
 * so final only copies them out. sha224 reuses all of this with its own initial words and keeps
 * the first 28 bytes.
 */
#include "cppcrypto/sha256.h"

#include <cstring>

#include "cppcrypto/block_buffer.h"
#include "cppcrypto/cpuinfo.h"
#include "cppcrypto/wipe.h"
#include "cppcrypto/x86/sha256_blocks.h"
#include "cppcrypto/x86/sha256_round.h"

namespace cppcrypto {

namespace detail {

namespace {

// Big-endian read: bytes 01 02 03 04 give 0x01020304.
inline uint32_t load_be32(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

void sha256_transform_portable(uint32_t* state, const unsigned char* data, size_t num_blks)
{
    uint32_t w[64];
    for (size_t blk = 0; blk < num_blks; ++blk, data += 64) {
        for (int t = 0; t < 16; ++t)
            w[t] = load_be32(data + 4 * t);
        // Expands the 16 block words into the 64-entry message schedule, each entry built from
        // four earlier ones.
        for (int t = 16; t < 64; ++t)
            w[t] = sha256_sigma1(w[t - 2]) + w[t - 7] + sha256_sigma0(w[t - 15]) + w[t - 16];
        // The round constants are added to the schedule here, so the round macros take w plus K in
        // a single operand.
        for (int t = 0; t < 64; ++t)
            w[t] += SHA256_K[t];

        uint32_t a, b, c, d, e, f, g, h;
        CPPCRYPTO_SHA256_LOAD_STATE(state);
        // Eight rounds per pass, in two groups of four.
        for (int t = 0; t < 64; t += 8) {
            CPPCRYPTO_SHA256_4ROUNDS_A(w + t);
            CPPCRYPTO_SHA256_4ROUNDS_B(w + t + 4);
        }
        CPPCRYPTO_SHA256_ADD_STATE(state);
    }
    // Clears the schedule of the last block from the stack.
    secure_wipe(w, sizeof(w));
}

}  // namespace detail

namespace {

constexpr uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint32_t kSha224Init[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                     0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};

}  // namespace

sha256::sha256()
{
    transfunc = nullptr;
#if defined(__x86_64__)
    // The lambdas capture this pointer to H, which ties transfunc to this object's chaining words.
    uint32_t* h = H;
    const bool sse4 = cpu_info::sse41() && cpu_info::ssse3();
    // AVX2 is chosen only when the OS also saves the wider register state, as os_avx_enabled
    // reports.
    if (cpu_info::avx2() && cpu_info::bmi2() && cpu_info::os_avx_enabled()) {
        // The AVX2 routine gains only on pairs of blocks; it handles a lone
        // block too, should a processor have AVX2 without SSE4.1.
        if (sse4) {
            transfunc = [h](void* data, size_t n) {
                // n of 0 or 1 goes to the SSE4 routine; two or more blocks go to the AVX2 one.
                if (n < 2)
                    _sha256_sse4(data, h, n);
                else
                    _sha256_rorx(data, h, n);
            };
        } else {
            transfunc = [h](void* data, size_t n) { _sha256_rorx(data, h, n); };
        }
    } else if (sse4) {
        transfunc = [h](void* data, size_t n) { _sha256_sse4(data, h, n); };
    } else if (cpu_info::sse2()) {
        // This routine takes a byte count, hence n * 64.
        transfunc = [h](void* data, size_t n) { X86_SHA256_HashBlocks(h, data, n * 64); };
    } else
#endif
    {
        // Portable fallback, through transform.
        transfunc = [this](void* data, size_t n) { transform(data, n); };
    }
}

sha256::~sha256()
{
    clear();
}

void sha256::init()
{
    std::memcpy(H, kSha256Init, sizeof(kSha256Init));
    pos = 0;
    total = 0;
}

void sha256::transform(void* m, size_t num_blks)
{
    detail::sha256_transform_portable(H, static_cast<const unsigned char*>(m), num_blks);
}

void sha256::update(const unsigned char* data, size_t len)
{
    detail::buffer_update(m.data(), pos, total, data, len,
                          [this](unsigned char* blocks, size_t count) { transfunc(blocks, count); });
}

// After this call H holds bytes, not chaining words, so init must run before the object hashes
// again.
void sha256::finish()
{
    detail::buffer_finish(m.data(), pos, total, true,
                          [this](unsigned char* blocks, size_t count) { transfunc(blocks, count); });
    uint32_t* h = H;
    // For example, a word 0x6a09e667 becomes the bytes 6a 09 e6 67 in memory.
    for (int i = 0; i < 8; ++i) {
        unsigned char be[4] = {static_cast<unsigned char>(h[i] >> 24), static_cast<unsigned char>(h[i] >> 16),
                               static_cast<unsigned char>(h[i] >> 8), static_cast<unsigned char>(h[i])};
        std::memcpy(&h[i], be, 4);
    }
}

void sha256::final(unsigned char* hash)
{
    finish();
    // H already holds the digest bytes in order, so a plain copy gives the output.
    std::memcpy(hash, static_cast<uint32_t*>(H), 32);
}

void sha256::clear()
{
    secure_wipe(H, H.bytes());
    secure_wipe(m.data(), m.size());
}

sha224::~sha224()
{
    clear();
}

void sha224::init()
{
    // The base init resets pos and total; the words it writes to H are then replaced.
    sha256::init();
    std::memcpy(state(), kSha224Init, sizeof(kSha224Init));
}

void sha224::final(unsigned char* hash)
{
    finish();
    // The first seven words of the digest.
    std::memcpy(hash, state(), 28);
}

}  // namespace cppcrypto
