/*
 * Computes MD5 digests. update passes bytes to a shared buffering helper, which hands whole
 * 64-byte blocks to transform. transform loads each block as sixteen little-endian words and runs
 * the 64-step compression on the four chaining words in H. final has the helper pad the message
 * and compress the last blocks, then writes H out as 16 little-endian bytes. init sets H, pos and
 * total, so it must run before the first update; clear wipes H and the buffer but not pos or
 * total, so a cleared object needs init again.
 */
#include "cppcrypto/md5.h"

#include <cstring>

#include "cppcrypto/block_buffer.h"
#include "cppcrypto/wipe.h"

namespace cppcrypto {

namespace {

// n must be 1 to 31, since shifting a 32-bit value by 32 is undefined; every step below rotates by
// 4 to 23. Example: rotl(0x80000001, 1) is 0x00000003.
inline uint32_t rotl(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

// Little-endian read: bytes 01 02 03 04 give 0x04030201, the order in which MD5 takes its message
// words.
inline uint32_t load_le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The four auxiliary functions, written so that the operand that arrives
// last (x, the previous step's result) goes through as few operations as
// possible: each step waits for it. In G the two terms have no common bits,
// so | is +, and the term without x is ready early.
inline uint32_t md5_F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t md5_G(uint32_t x, uint32_t y, uint32_t z) { return (y & ~z) + (x & z); }
// y ^ z is grouped first so it can be computed before x is ready.
inline uint32_t md5_H(uint32_t x, uint32_t y, uint32_t z) { return x ^ (y ^ z); }
inline uint32_t md5_I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The message word and constant are added before f because they do not wait on the previous step.
// The sum is rotated by s and added to b, and the result replaces a. Each call passes the four
// words in rotated order, so no values are moved between variables.
#define MD5_STEP(f, a, b, c, d, xk, t, s) \
    do {                                     \
        a += (xk) + (t);                     \
        a += f(b, c, d);                     \
        a = b + rotl(a, s);                  \
    } while (0)

// Initial chaining words that init copies into H.
constexpr uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

}  // namespace

md5::md5() = default;

md5::~md5()
{
    clear();
}

// Starts a new message; needed before the first update and again after final or clear.
void md5::init()
{
    std::memcpy(H, kInit, sizeof(kInit));
    pos = 0;
    total = 0;
}

namespace {

// The 64 steps of one block (its words in x) on the chaining values h.
inline __attribute__((always_inline)) void md5_compress(uint32_t* h, const uint32_t* x)
{
    // Works on copies so that h still holds the input chaining words for the additions at the end.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];

    MD5_STEP(md5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(md5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(md5_F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(md5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(md5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(md5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(md5_F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(md5_F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(md5_F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(md5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(md5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(md5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(md5_F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(md5_F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(md5_F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(md5_F, b, c, d, a, x[15], 0x49b40821, 22);

    MD5_STEP(md5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(md5_G, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(md5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(md5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(md5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(md5_G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(md5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(md5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(md5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(md5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(md5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(md5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(md5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(md5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(md5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(md5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    MD5_STEP(md5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(md5_H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(md5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(md5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(md5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(md5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(md5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(md5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(md5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(md5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(md5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(md5_H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(md5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(md5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(md5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(md5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    MD5_STEP(md5_I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(md5_I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(md5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(md5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(md5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(md5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(md5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(md5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(md5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(md5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(md5_I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(md5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(md5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(md5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(md5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(md5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    // Each result is added to its input chaining word modulo 2^32, which is what carries state
    // from block to block.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

}  // namespace

void md5::transform(const unsigned char* data, size_t num_blks)
{
    uint32_t x[16];
    // Reads num_blks * 64 bytes; with num_blks 0 nothing is read and H is unchanged.
    for (size_t blk = 0; blk < num_blks; ++blk, data += 64) {
        for (int i = 0; i < 16; ++i)
            x[i] = load_le32(data + 4 * i);
        md5_compress(H, x);
    }
    // Wipes the last block's message words from the stack.
    secure_wipe(x, sizeof(x));
}

void md5::update(const unsigned char* data, size_t len)
{
    // The helper gets the 64-byte partial-block buffer m, its fill pos, the length counter total,
    // and a callback that compresses whole blocks into H.
    detail::buffer_update(m.data(), pos, total, data, len,
                          [this](const unsigned char* blocks, size_t count) { transform(blocks, count); });
}

void md5::final(unsigned char* hash)
{
    // Padding and the last compressions happen here, so H holds the final chaining words after
    // this call.
    detail::buffer_finish(m.data(), pos, total, false,
                          [this](const unsigned char* blocks, size_t count) { transform(blocks, count); });
    // Each word is written low byte first: an H[0] of 0x01234567 gives the bytes 67 45 23 01.
    const uint32_t* h = H;
    for (int i = 0; i < 4; ++i) {
        hash[4 * i] = static_cast<unsigned char>(h[i]);
        hash[4 * i + 1] = static_cast<unsigned char>(h[i] >> 8);
        hash[4 * i + 2] = static_cast<unsigned char>(h[i] >> 16);
        hash[4 * i + 3] = static_cast<unsigned char>(h[i] >> 24);
    }
}

void md5::clear()
{
    // pos and total are left as they are; init resets them.
    secure_wipe(H, H.bytes());
    secure_wipe(m.data(), m.size());
}

}  // namespace cppcrypto
