#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cppcrypto/cpuinfo.h"
#include "cppcrypto/sha256.h"
#include "cppcrypto/x86/sha256_blocks.h"
#include "hex.h"

using namespace cppcrypto;
using namespace cppcrypto_test;

namespace {

std::string digest_of(crypto_hash& h, const std::string& msg)
{
    std::vector<unsigned char> out(h.hashsize() / 8);
    h.hash_string(msg, out.data());
    return to_hex(out);
}

const std::string kAbc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct vector_case {
    std::string message;
    std::string sha256;
    std::string sha224;
};

const vector_case kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {kAbc448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
};

}  // namespace

// Guards against a wrong constant, padding or length field: the published digests.
TEST(Sha256, StandardVectors)
{
    for (const auto& v : kVectors) {
        sha256 h;
        sha224 h224;
        EXPECT_EQ(digest_of(h, v.message), v.sha256) << v.message.size() << " bytes";
        EXPECT_EQ(digest_of(h224, v.message), v.sha224) << v.message.size() << " bytes";
    }
}

// Guards against a buffering fault: odd-sized pieces give the digest of one call.
TEST(Sha256, PiecewiseUpdatesMatchOneCall)
{
    std::mt19937 rng(7);
    std::vector<unsigned char> msg(5000);
    for (auto& b : msg)
        b = static_cast<unsigned char>(rng());
    const size_t pieces[] = {0, 1, 63, 64, 65, 0, 127, 128, 3, 55, 56, 200, 1, 1000};
    for (size_t total : {size_t(0), size_t(55), size_t(56), size_t(64), size_t(119), size_t(5000)}) {
        unsigned char once[32], many[32];
        sha256 a;
        a.hash_string(msg.data(), total, once);
        sha256 b;
        b.init();
        size_t off = 0;
        for (size_t i = 0; off < total; ++i) {
            const size_t n = std::min(pieces[i % std::size(pieces)], total - off);
            b.update(msg.data() + off, n);
            off += n;
        }
        b.final(many);
        EXPECT_EQ(to_hex(many, 32), to_hex(once, 32)) << total;
    }
}

// Guards against the 55/56-byte boundary: the length field needs a second block at 56.
TEST(Sha256, PaddingBoundary)
{
    sha256 h;
    EXPECT_EQ(digest_of(h, std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
    EXPECT_EQ(digest_of(h, std::string(56, 'a')), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
}

// Guards against a zero-length update touching the state or the length.
TEST(Sha256, EmptyUpdateChangesNothing)
{
    sha256 h;
    unsigned char a[32], b[32];
    h.init();
    h.update(reinterpret_cast<const unsigned char*>("ab"), 2);
    h.update(nullptr, 0);
    h.update(reinterpret_cast<const unsigned char*>("c"), 1);
    h.update(nullptr, 0);
    h.final(a);
    h.hash_string("abc", b);
    EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));
}

// Guards against clone() copying message state, or hash_string not restarting.
TEST(Sha256, CloneIsFreshAndHashStringRestarts)
{
    for (int kind = 0; kind < 2; ++kind) {
        std::unique_ptr<crypto_hash> h(kind ? static_cast<crypto_hash*>(new sha224) : new sha256);
        h->init();
        h->update(reinterpret_cast<const unsigned char*>("half a message"), 14);
        std::unique_ptr<crypto_hash> c(h->clone());
        EXPECT_EQ(c->hashsize(), h->hashsize());
        const std::string expected = kind ? kVectors[1].sha224 : kVectors[1].sha256;
        EXPECT_EQ(digest_of(*c, "abc"), expected);
        EXPECT_EQ(digest_of(*h, "abc"), expected);
        EXPECT_EQ(digest_of(*h, "abc"), expected);
    }
}

// Guards against sha224 writing the full 32 bytes into a 28-byte buffer.
TEST(Sha256, Sha224WritesExactly28Bytes)
{
    sha224 h;
    unsigned char out[32];
    std::memset(out, 0xA5, sizeof(out));
    h.hash_string("abc", out);
    EXPECT_EQ(to_hex(out, 28), kVectors[1].sha224);
    for (int i = 28; i < 32; ++i)
        EXPECT_EQ(out[i], 0xA5);
    EXPECT_EQ(h.hashsize(), 224u);
    EXPECT_EQ(h.blocksize(), 512u);
    sha256 h256;
    EXPECT_EQ(h256.hashsize(), 256u);
    EXPECT_EQ(h256.blocksize(), 512u);
}

// Guards against an object whose bound block function could outlive or miss its state.
TEST(Sha256, NotCopyableNorMovable)
{
    static_assert(!std::is_copy_constructible_v<sha256> && !std::is_move_constructible_v<sha256>);
    static_assert(!std::is_copy_assignable_v<sha256> && !std::is_move_assignable_v<sha256>);
    static_assert(!std::is_copy_constructible_v<sha224> && !std::is_move_constructible_v<sha224>);
}

namespace {

struct size_checker : sha256 {
    using sha256::validate_hash_size;
};

}  // namespace

// Guards against the size checks accepting what they must refuse, or their texts drifting.
TEST(CryptoHash, ValidateHashSize)
{
    size_checker c;
    const auto message = [&](auto&& call) -> std::string {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "accepted";
    };
    EXPECT_EQ(message([&] { c.validate_hash_size(0, 512); }), "hash size can't be zero");
    EXPECT_EQ(message([&] { c.validate_hash_size(12, 512); }), "cppcrypto does not support non-byte hash sizes");
    EXPECT_EQ(message([&] { c.validate_hash_size(520, 512); }), "invalid hash size");
    EXPECT_EQ(message([&] { c.validate_hash_size(512, 512); }), "accepted");
    EXPECT_EQ(message([&] { c.validate_hash_size(0, {224, 256}); }), "hash size can't be zero");
    EXPECT_EQ(message([&] { c.validate_hash_size(160, {224, 256}); }), "invalid hash size");
    EXPECT_EQ(message([&] { c.validate_hash_size(224, {224, 256}); }), "accepted");
}

// ---- block functions against the portable one ----

namespace {

using block_fn = void (*)(uint32_t* state, const unsigned char* data, size_t n);

struct block_case {
    const char* name;
    bool (*available)();
    block_fn fn;
};

void run_rorx(uint32_t* s, const unsigned char* d, size_t n) { _sha256_rorx(d, s, n); }
void run_sse4(uint32_t* s, const unsigned char* d, size_t n) { _sha256_sse4(d, s, n); }
void run_sse2(uint32_t* s, const unsigned char* d, size_t n) { X86_SHA256_HashBlocks(s, d, n * 64); }

const block_case kBlockFunctions[] = {
    {"_sha256_rorx", [] { return cpu_info::avx2() && cpu_info::bmi2() && cpu_info::os_avx_enabled(); }, run_rorx},
    {"_sha256_sse4", [] { return cpu_info::sse41() && cpu_info::ssse3(); }, run_sse4},
    {"X86_SHA256_HashBlocks", [] { return cpu_info::sse2(); }, run_sse2},
};

}  // namespace

// Guards against a vector routine that differs from FIPS 180-4 on any count,
// alignment or odd pair (the AVX2 routine's lone last block).
TEST(Sha256BlockFunctions, MatchPortable)
{
    std::mt19937 rng(2024);
    std::vector<unsigned char> buf(64 * 11 + 64);
    for (auto& b : buf)
        b = static_cast<unsigned char>(rng());
    int ran = 0;
    for (const auto& bf : kBlockFunctions) {
        if (!bf.available()) {
            std::printf("%s: not supported by this processor, skipped\n", bf.name);
            continue;
        }
        ++ran;
        for (size_t offset : {size_t(0), size_t(1), size_t(3), size_t(32)}) {
            for (size_t n = 0; n <= 11; ++n) {
                // Exactly n blocks in a buffer of their own, so that a read past
                // the end is caught under AddressSanitizer.
                std::vector<unsigned char> data(buf.begin() + offset, buf.begin() + offset + n * 64);
                std::vector<unsigned char> msg(offset + n * 64);
                if (!data.empty())
                    std::memcpy(msg.data() + offset, data.data(), data.size());
                alignas(32) uint32_t expected[8];
                uint32_t got_storage[9];
                uint32_t* got = got_storage + (offset & 1);  // aligned and misaligned to 8
                for (int i = 0; i < 8; ++i)
                    expected[i] = got[i] = static_cast<uint32_t>(rng());
                cppcrypto::detail::sha256_transform_portable(expected, data.data(), n);
                bf.fn(got, msg.data() + offset, n);
                for (int i = 0; i < 8; ++i)
                    ASSERT_EQ(got[i], expected[i]) << bf.name << " offset " << offset << " blocks " << n << " word " << i;
            }
        }
    }
    EXPECT_GT(ran, 0);
}

// Guards against the portable function itself: one block of "abc" gives the FIPS 180-4 result.
TEST(Sha256BlockFunctions, PortableOnPaddedAbc)
{
    unsigned char block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;
    uint32_t s[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    cppcrypto::detail::sha256_transform_portable(s, block, 1);
    EXPECT_EQ(s[0], 0xba7816bfu);
    EXPECT_EQ(s[7], 0xf20015adu);
}

namespace {

struct state_view : sha256 {
    using sha256::state;
};

}  // namespace

// Guards against clear() leaving the chaining value behind, or an object that
// cannot be used again after it.
TEST(Sha256, ClearWipesStateAndObjectStaysUsable)
{
    state_view h;
    h.init();
    h.update(reinterpret_cast<const unsigned char*>("secret"), 6);
    h.clear();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(h.state()[i], 0u);
    unsigned char out[32];
    h.hash_string("abc", out);
    EXPECT_EQ(to_hex(out, 32), kVectors[1].sha256);
}
