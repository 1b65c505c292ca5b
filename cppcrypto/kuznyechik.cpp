/*
 * Implements the 128-bit block cipher of GOST R 34.12-2015 with a 256-bit key, using tables built
 * at compile time. The constexpr helpers gf_mul, R and L define the linear layer. The tables
 * struct folds the S-box and L into one lookup per byte position (T for encryption, IT for
 * decryption) and precomputes the 32 key-schedule constants. init() expands the key into ten round
 * keys in rk and rewrites nine of them for decryption, so the object is keyed for one direction at
 * a time. The block functions run nine table rounds between key XORs, in groups of four blocks
 * where possible.
 */
#include "cppcrypto/kuznyechik.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cppcrypto/wipe.h"

// load_le64, load_block and the lookup shifts all assume byte p of a block sits at bits 8p of its
// word, which holds only on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the tables are laid out for a little-endian host");

namespace cppcrypto {

namespace {

// The substitution pi of GOST R 34.12-2015.
constexpr uint8_t S[256] = {
    252, 238, 221,  17, 207, 110,  49,  22, 251, 196, 250, 218,  35, 197,   4,  77,
    233, 119, 240, 219, 147,  46, 153, 186,  23,  54, 241, 187,  20, 205,  95, 193,
    249,  24, 101,  90, 226,  92, 239,  33, 129,  28,  60,  66, 139,   1, 142,  79,
      5, 132,   2, 174, 227, 106, 143, 160,   6,  11, 237, 152, 127, 212, 211,  31,
    235,  52,  44,  81, 234, 200,  72, 171, 242,  42, 104, 162, 253,  58, 206, 204,
    181, 112,  14,  86,   8,  12, 118,  18, 191, 114,  19,  71, 156, 183,  93, 135,
     21, 161, 150,  41,  16, 123, 154, 199, 243, 145, 120, 111, 157, 158, 178, 177,
     50, 117,  25,  61, 255,  53, 138, 126, 109,  84, 198, 128, 195, 189,  13,  87,
    223, 245,  36, 169,  62, 168,  67, 201, 215, 121, 214, 246, 124,  34, 185,   3,
    224,  15, 236, 222, 122, 148, 176, 188, 220, 232,  40,  80,  78,  51,  10,  74,
    167, 151,  96, 115,  30,   0,  98,  68,  26, 184,  56, 130, 100, 159,  38,  65,
    173,  69,  70, 146,  39,  94,  85,  47, 140, 163, 165, 125, 105, 213, 149,  59,
      7,  88, 179,  64, 134, 172,  29, 247,  48,  55, 107, 228, 136, 217, 231, 137,
    225,  27, 131,  73,  76,  63, 248, 254, 141,  83, 170, 144, 202, 216, 133,  97,
     32, 113, 103, 164,  45,  43,   9,  91, 203, 155,  37, 208, 190, 229, 108,  82,
     89, 166, 116, 210, 230, 244, 180, 192, 209, 102, 175, 194,  57,  75,  99, 182,
};

// Built at compile time from S; the result is correct only because S is a permutation, so each
// index of v is written exactly once.
struct inverse_sbox {
    uint8_t v[256];
    constexpr inverse_sbox() : v()
    {
        for (int i = 0; i < 256; ++i)
            v[S[i]] = static_cast<uint8_t>(i);
    }
};
constexpr inverse_sbox kIS;
constexpr const uint8_t* IS = kIS.v;

// Multiplication in GF(2^8) modulo x^8 + x^7 + x^6 + x + 1.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        // Multiplies a by x: shift left, and if the top bit fell off, reduce by XORing 0xC3, which
        // is x^7 + x^6 + x + 1.
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0xC3 : 0));
        b >>= 1;
    }
    return r;
}

constexpr uint8_t kLinear[16] = {148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1};

struct block16 {
    uint8_t b[16];
};

// R shifts the block one byte to the right and puts l() of it in front.
constexpr block16 R(block16 a)
{
    // l is the linear form over all 16 bytes, each byte weighted by its kLinear coefficient.
    uint8_t l = 0;
    for (int i = 0; i < 16; ++i)
        l ^= gf_mul(a.b[i], kLinear[i]);
    block16 r{};
    r.b[0] = l;
    for (int i = 1; i < 16; ++i)
        r.b[i] = a.b[i - 1];
    return r;
}

// The inverse of R: shift left, l() of the rotated block at the end.
constexpr block16 R_inv(block16 a)
{
    uint8_t l = 0;
    for (int i = 0; i < 15; ++i)
        l ^= gf_mul(a.b[i + 1], kLinear[i]);
    // R put l at byte 0 and dropped byte 15; because kLinear[15] is 1, XORing l into the sum of
    // the shifted bytes leaves exactly the dropped byte.
    l ^= gf_mul(a.b[0], kLinear[15]);
    block16 r{};
    for (int i = 0; i < 15; ++i)
        r.b[i] = a.b[i + 1];
    r.b[15] = l;
    return r;
}

// Sixteen applications of R, so each output byte depends on every input byte.
constexpr block16 L(block16 a)
{
    for (int i = 0; i < 16; ++i)
        a = R(a);
    return a;
}

constexpr block16 L_inv(block16 a)
{
    for (int i = 0; i < 16; ++i)
        a = R_inv(a);
    return a;
}

// p[0] becomes the lowest byte; a loop rather than memcpy so it can run in constant expressions.
constexpr uint64_t load_le64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// T(p, x) = L(block with pi(x) at byte p), IT(p, y) = L^-1(block with
// pi^-1(y) at byte p), C(i) = L(Vec128(i)). L is linear over GF(2^8), so
// T(p, x) is pi(x) times L of the unit block at byte p, byte by byte.
struct tables {
    // Each table is 16 positions × 256 values × 16 bytes, or 64 KiB.
    alignas(64) uint64_t T[16][256][2];
    alignas(64) uint64_t IT[16][256][2];
    alignas(16) uint64_t C[32][2];

    constexpr tables() : T(), IT(), C()
    {
        for (int p = 0; p < 16; ++p) {
            block16 unit{};
            unit.b[p] = 1;
            // Computes L of the unit block at p once; every entry for position p is this block
            // scaled by pi(x), so 16 L evaluations replace 4096.
            const block16 l = L(unit);
            const block16 li = L_inv(unit);
            for (int x = 0; x < 256; ++x) {
                uint8_t e[16] = {};
                uint8_t ie[16] = {};
                for (int j = 0; j < 16; ++j) {
                    e[j] = gf_mul(S[x], l.b[j]);
                    ie[j] = gf_mul(IS[x], li.b[j]);
                }
                T[p][x][0] = load_le64(e);
                T[p][x][1] = load_le64(e + 8);
                IT[p][x][0] = load_le64(ie);
                IT[p][x][1] = load_le64(ie + 8);
            }
        }
        for (int i = 0; i < 32; ++i) {
            block16 v{};
            // C[i] is built from the block with i + 1 in byte 15, so C[0] comes from 1 and C[31]
            // from 32.
            v.b[15] = static_cast<uint8_t>(i + 1);
            const block16 c = L(v);
            C[i][0] = load_le64(c.b);
            C[i][1] = load_le64(c.b + 8);
        }
    }
};
// Being constexpr, the whole table build happens at compile time and no initialisation runs at
// startup.
constexpr tables kTables;

// One 128-bit block as two words, bytes 0..7 and 8..15 (little-endian).
struct state128 {
    uint64_t lo;
    uint64_t hi;
};

inline state128 load_block(const unsigned char* p)
{
    state128 s;
    std::memcpy(&s.lo, p, 8);
    std::memcpy(&s.hi, p + 8, 8);
    return s;
}

inline void store_block(const state128& s, unsigned char* p)
{
    std::memcpy(p, &s.lo, 8);
    std::memcpy(p + 8, &s.hi, 8);
}

// XOR of the 16 table entries selected by the bytes of s: L(S(s)) with T,
// L^-1(S^-1(s)) with IT; a round without its key.
inline state128 lookup(const uint64_t (*tab)[256][2], const state128& s)
{
#if defined(__SSE2__)
    // _mm_load_si128 needs 16-byte alignment, which every entry has because the tables are 64-byte
    // aligned and each entry is 16 bytes.
    const auto entry = [tab](int p, uint64_t byte) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(tab[p][byte]));
    };
    // Alternates between two accumulators, a for even positions and b for odd ones, so the two XOR
    // chains stay independent until they are joined.
    __m128i a = entry(0, s.lo & 0xff);
    __m128i b = entry(1, (s.lo >> 8) & 0xff);
    a = _mm_xor_si128(a, entry(2, (s.lo >> 16) & 0xff));
    b = _mm_xor_si128(b, entry(3, (s.lo >> 24) & 0xff));
    a = _mm_xor_si128(a, entry(4, (s.lo >> 32) & 0xff));
    b = _mm_xor_si128(b, entry(5, (s.lo >> 40) & 0xff));
    a = _mm_xor_si128(a, entry(6, (s.lo >> 48) & 0xff));
    b = _mm_xor_si128(b, entry(7, s.lo >> 56));
    a = _mm_xor_si128(a, entry(8, s.hi & 0xff));
    b = _mm_xor_si128(b, entry(9, (s.hi >> 8) & 0xff));
    a = _mm_xor_si128(a, entry(10, (s.hi >> 16) & 0xff));
    b = _mm_xor_si128(b, entry(11, (s.hi >> 24) & 0xff));
    a = _mm_xor_si128(a, entry(12, (s.hi >> 32) & 0xff));
    b = _mm_xor_si128(b, entry(13, (s.hi >> 40) & 0xff));
    a = _mm_xor_si128(a, entry(14, (s.hi >> 48) & 0xff));
    b = _mm_xor_si128(b, entry(15, s.hi >> 56));
    a = _mm_xor_si128(a, b);
    state128 r;
    r.lo = static_cast<uint64_t>(_mm_cvtsi128_si64(a));
    // unpackhi moves the upper 64 bits down so the same conversion can read them.
    r.hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a)));
    return r;
#else
    // Byte p of lo selects tab[p] and byte p of hi selects tab[p + 8].
    state128 r{0, 0};
    for (int p = 0; p < 8; ++p) {
        const uint64_t* e = tab[p][(s.lo >> (8 * p)) & 0xff];
        r.lo ^= e[0];
        r.hi ^= e[1];
    }
    for (int p = 0; p < 8; ++p) {
        const uint64_t* e = tab[p + 8][(s.hi >> (8 * p)) & 0xff];
        r.lo ^= e[0];
        r.hi ^= e[1];
    }
    return r;
#endif
}

inline void xor_key(state128& s, const uint64_t* k)
{
    s.lo ^= k[0];
    s.hi ^= k[1];
}

// Plain byte substitution, for the two ends of decryption where S or S^-1 is needed without L^-1.
inline state128 substitute(const uint8_t* box, const state128& s)
{
    unsigned char b[16];
    store_block(s, b);
    for (int i = 0; i < 16; ++i)
        b[i] = box[b[i]];
    return load_block(b);
}

}  // namespace

kuznyechik::~kuznyechik()
{
    clear();
}

void kuznyechik::clear()
{
    secure_wipe(rk, sizeof(rk));
}

bool kuznyechik::init(const unsigned char* key, block_cipher::direction direction)
{
    // The first 16 key bytes become a1 and rk[0], the next 16 become a0 and rk[1]; key must point
    // to 32 readable bytes.
    state128 a1 = load_block(key);
    state128 a0 = load_block(key + 16);
    std::memcpy(rk[0], &a1, 16);
    std::memcpy(rk[1], &a0, 16);
    // Feistel iterations F[C_i]: (a1, a0) -> (LSX[C_i](a1) ^ a0, a1).
    for (int i = 0; i < 32; ++i) {
        state128 t = a1;
        xor_key(t, kTables.C[i]);
        t = lookup(kTables.T, t);
        t.lo ^= a0.lo;
        t.hi ^= a0.hi;
        a0 = a1;
        a1 = t;
        // Saves the pair after every eighth iteration: i = 7 fills rk[2] and rk[3], i = 15 fills
        // rk[4] and rk[5], and so on up to i = 31 filling rk[8] and rk[9].
        if (i % 8 == 7) {
            std::memcpy(rk[2 + i / 8 * 2], &a1, 16);
            std::memcpy(rk[3 + i / 8 * 2], &a0, 16);
        }
    }
    // rk[0] is left as is because decryption XORs it after the final S^-1, outside any L^-1.
    if (direction == decryption) {
        // Decryption folds L^-1 into the round keys: L^-1(x ^ k) = L^-1(x) ^ L^-1(k).
        for (int i = 1; i < 10; ++i) {
            block16 k{};
            std::memcpy(k.b, rk[i], 16);
            k = L_inv(k);
            std::memcpy(rk[i], k.b, 16);
            secure_wipe(k.b, sizeof(k.b));
        }
    }
    secure_wipe(&a0, sizeof(a0));
    secure_wipe(&a1, sizeof(a1));
    // The key schedule has no failing step, so init() returns true on every call.
    return true;
}

void kuznyechik::encrypt_block(const unsigned char* in, unsigned char* out)
{
    // XORs rk[0] first, then runs nine rounds of L(S(·)), each followed by the next key: ten keys
    // for nine rounds.
    state128 s = load_block(in);
    xor_key(s, rk[0]);
    for (int i = 1; i < 10; ++i) {
        s = lookup(kTables.T, s);
        xor_key(s, rk[i]);
    }
    store_block(s, out);
}

void kuznyechik::decrypt_block(const unsigned char* in, unsigned char* out)
{
    // With y = S(c), IT(y) = L^-1(c); each further IT lookup is S^-1 then L^-1.
    state128 s = substitute(S, load_block(in));
    // After each XOR with a folded rk[i], s equals L^-1 of the true state XOR its key, which the
    // next IT lookup carries on with S^-1 and then L^-1.
    for (int i = 9; i >= 1; --i) {
        s = lookup(kTables.IT, s);
        xor_key(s, rk[i]);
    }
    // The last step has no L^-1 to undo, so S^-1 is applied alone before the unfolded rk[0].
    s = substitute(IS, s);
    xor_key(s, rk[0]);
    store_block(s, out);
}

void kuznyechik::encrypt_blocks(const unsigned char* in, unsigned char* out, size_t n)
{
    // Four blocks share each round so their independent lookups can overlap; the rest go one at a
    // time, so n = 6 gives one group of four and two single blocks.
    for (; n >= 4; n -= 4, in += 64, out += 64) {
        state128 s0 = load_block(in), s1 = load_block(in + 16), s2 = load_block(in + 32), s3 = load_block(in + 48);
        xor_key(s0, rk[0]);
        xor_key(s1, rk[0]);
        xor_key(s2, rk[0]);
        xor_key(s3, rk[0]);
        for (int i = 1; i < 10; ++i) {
            s0 = lookup(kTables.T, s0);
            s1 = lookup(kTables.T, s1);
            s2 = lookup(kTables.T, s2);
            s3 = lookup(kTables.T, s3);
            xor_key(s0, rk[i]);
            xor_key(s1, rk[i]);
            xor_key(s2, rk[i]);
            xor_key(s3, rk[i]);
        }
        store_block(s0, out);
        store_block(s1, out + 16);
        store_block(s2, out + 32);
        store_block(s3, out + 48);
    }
    for (; n > 0; --n, in += 16, out += 16)
        encrypt_block(in, out);
}

void kuznyechik::decrypt_blocks(const unsigned char* in, unsigned char* out, size_t n)
{
    // Same grouping as encrypt_blocks, with each block following decrypt_block step for step.
    for (; n >= 4; n -= 4, in += 64, out += 64) {
        state128 s0 = substitute(S, load_block(in)), s1 = substitute(S, load_block(in + 16));
        state128 s2 = substitute(S, load_block(in + 32)), s3 = substitute(S, load_block(in + 48));
        for (int i = 9; i >= 1; --i) {
            s0 = lookup(kTables.IT, s0);
            s1 = lookup(kTables.IT, s1);
            s2 = lookup(kTables.IT, s2);
            s3 = lookup(kTables.IT, s3);
            xor_key(s0, rk[i]);
            xor_key(s1, rk[i]);
            xor_key(s2, rk[i]);
            xor_key(s3, rk[i]);
        }
        s0 = substitute(IS, s0);
        s1 = substitute(IS, s1);
        s2 = substitute(IS, s2);
        s3 = substitute(IS, s3);
        xor_key(s0, rk[0]);
        xor_key(s1, rk[0]);
        xor_key(s2, rk[0]);
        xor_key(s3, rk[0]);
        store_block(s0, out);
        store_block(s1, out + 16);
        store_block(s2, out + 32);
        store_block(s3, out + 48);
    }
    for (; n > 0; --n, in += 16, out += 16)
        decrypt_block(in, out);
}

}  // namespace cppcrypto
