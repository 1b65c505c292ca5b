#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "cppcrypto/ctr.h"
#include "cppcrypto/kuznyechik.h"
#include "hex.h"

using namespace cppcrypto;
using namespace cppcrypto_test;

namespace {

// The example of GOST R 34.12-2015 for the 128-bit cipher, in printed order.
const std::string kKey = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";
const std::string kPlain = "1122334455667700ffeeddccbbaa9988";
const std::string kCipher = "7f679d90bebc24305a468d42b9d4edcd";
const char* const kRoundKeys[10] = {
    "8899aabbccddeeff0011223344556677", "fedcba98765432100123456789abcdef",
    "db31485315694343228d6aef8cc78c44", "3d4553d8e9cfec6815ebadc40a9ffd04",
    "57646468c44a5e28d3e59246f429f1ac", "bd079435165c6432b532e82834da581b",
    "51e640757e8745de705727265a0098b1", "5a7925017b9fdd3ed72a91a22286f984",
    "bb44e25378c73123a5f32f73cdb6e517", "72e9dd7416bcf45b755dbaa88e4a4043",
};

struct round_key_view : kuznyechik {
    std::string key(int i) const { return to_hex(reinterpret_cast<const unsigned char*>(rk[i]), 16); }
};

}  // namespace

// Guards against a wrong S-box, linear map, constant or Feistel order: the
// standard's round keys, ciphertext, and decryption back to the plaintext.
TEST(Kuznyechik, StandardExample)
{
    const auto key = from_hex(kKey);
    round_key_view enc;
    ASSERT_TRUE(enc.init(key.data(), block_cipher::encryption));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(enc.key(i), kRoundKeys[i]) << "K" << i + 1;
    const auto plain = from_hex(kPlain);
    unsigned char out[16];
    enc.encrypt_block(plain.data(), out);
    EXPECT_EQ(to_hex(out, 16), kCipher);

    kuznyechik dec;
    ASSERT_TRUE(dec.init(key.data(), block_cipher::decryption));
    const auto cipher = from_hex(kCipher);
    dec.decrypt_block(cipher.data(), out);
    EXPECT_EQ(to_hex(out, 16), kPlain);

    EXPECT_EQ(enc.blocksize(), 128u);
    EXPECT_EQ(enc.keysize(), 256u);
}

// Guards against decryption that only inverts the example: random keys and blocks,
// in place and through the multi-block defaults.
TEST(Kuznyechik, DecryptInvertsEncrypt)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 50; ++round) {
        unsigned char key[32], in[112], enc_out[112], dec_out[112];
        for (auto& b : key)
            b = static_cast<unsigned char>(rng());
        for (auto& b : in)
            b = static_cast<unsigned char>(rng());
        kuznyechik e, d;
        e.init(key, block_cipher::encryption);
        d.init(key, block_cipher::decryption);
        // Seven blocks: four interleaved, then three one by one.
        e.encrypt_blocks(in, enc_out, 7);
        d.decrypt_blocks(enc_out, dec_out, 7);
        ASSERT_EQ(0, std::memcmp(in, dec_out, sizeof(in)));
        for (int b = 0; b < 7; ++b) {
            unsigned char one[16];
            std::memcpy(one, in + 16 * b, 16);
            e.encrypt_block(one, one);
            ASSERT_EQ(0, std::memcmp(one, enc_out + 16 * b, 16)) << "block " << b;
            d.decrypt_block(one, one);
            ASSERT_EQ(0, std::memcmp(one, in + 16 * b, 16)) << "block " << b;
        }
    }
}

// Guards against key material left behind by clear(), and a clone that copies keys.
TEST(Kuznyechik, ClearAndClone)
{
    const auto key = from_hex(kKey);
    round_key_view k;
    k.init(key.data(), block_cipher::encryption);
    k.clear();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(k.key(i), std::string(32, '0'));
    std::unique_ptr<block_cipher> c(k.clone());
    EXPECT_EQ(c->keysize(), 256u);
    static_assert(!std::is_copy_constructible_v<kuznyechik> && !std::is_move_constructible_v<kuznyechik>);
    static_assert(!std::is_copy_constructible_v<ctr> && !std::is_move_constructible_v<ctr>);
}

namespace {

std::vector<unsigned char> ctr_encrypt(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                                       const std::vector<unsigned char>& in, const std::vector<size_t>& pieces = {})
{
    kuznyechik k;
    ctr c(k);
    c.init(key.data(), key.size(), iv.data(), iv.size());
    std::vector<unsigned char> out(in.size());
    size_t off = 0;
    for (size_t p : pieces) {
        c.encrypt(in.data() + off, p, out.data() + off);
        off += p;
    }
    c.encrypt(in.data() + off, in.size() - off, out.data() + off);
    return out;
}

// E(block) under kKey, for computing expected keystreams.
std::vector<unsigned char> encrypt_one(const std::vector<unsigned char>& block)
{
    kuznyechik k;
    const auto key = from_hex(kKey);
    k.init(key.data(), block_cipher::encryption);
    std::vector<unsigned char> out(16);
    k.encrypt_block(block.data(), out.data());
    return out;
}

}  // namespace

// Guards against a wrong counter layout or increment: the CTR example of
// GOST R 34.13-2015 (8-byte IV followed by eight zero bytes).
TEST(Ctr, Gost3413Example)
{
    const auto key = from_hex(kKey);
    const auto iv = from_hex("1234567890abcef0");
    const auto plain = from_hex(
        "1122334455667700ffeeddccbbaa9988"
        "00112233445566778899aabbcceeff0a"
        "112233445566778899aabbcceeff0a00"
        "2233445566778899aabbcceeff0a0011");
    const std::string cipher =
        "f195d8bec10ed1dbd57b5fa240bda1b8"
        "85eee733f6a13e5df33ce4b33c45dee4"
        "a5eae88be6356ed3d5e877f13564a3a5"
        "cb91fab1f20cbab6d1c6d15820bdba73";
    EXPECT_EQ(to_hex(ctr_encrypt(key, iv, plain)), cipher);

    kuznyechik k;
    ctr c(k);
    c.init(key.data(), 32, iv.data(), iv.size());
    const auto enc = from_hex(cipher);
    std::vector<unsigned char> back(enc.size());
    c.decrypt(enc.data(), enc.size(), back.data());
    EXPECT_EQ(back, plain);
    EXPECT_EQ(c.keysize(), 256u);
    EXPECT_EQ(c.ivsize(), 128u);
}

// Guards against the callers' two-byte IV landing anywhere but the front of
// the counter block, and the second block differing in more than its last byte.
TEST(Ctr, TwoByteIvLayout)
{
    const auto key = from_hex(kKey);
    const std::vector<unsigned char> iv = {0x4b, 0x7a};
    const std::vector<unsigned char> zeros(32, 0);
    const auto ks = ctr_encrypt(key, iv, zeros);
    std::vector<unsigned char> c0(16, 0);
    c0[0] = 0x4b;
    c0[1] = 0x7a;
    auto c1 = c0;
    c1[15] = 1;
    EXPECT_EQ(to_hex(ks.data(), 16), to_hex(encrypt_one(c0)));
    EXPECT_EQ(to_hex(ks.data() + 16, 16), to_hex(encrypt_one(c1)));
}

// Guards against a counter that does not carry across bytes or does not wrap at
// 2^128, block by block and inside a batch of blocks.
TEST(Ctr, CounterCarriesAndWraps)
{
    const auto key = from_hex(kKey);
    const std::vector<unsigned char> zeros(32, 0);
    const std::vector<unsigned char> five_blocks(80, 0);
    struct {
        std::string iv, second;
    } cases[] = {
        {"000000000000000000000000000000ff", "00000000000000000000000000000100"},
        {"0000000000000000000000000000ffff", "00000000000000000000000000010000"},
        {"00ffffffffffffffffffffffffffffff", "01000000000000000000000000000000"},
        {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        const auto ks = ctr_encrypt(key, from_hex(c.iv), zeros);
        EXPECT_EQ(to_hex(ks.data(), 16), to_hex(encrypt_one(from_hex(c.iv)))) << c.iv;
        EXPECT_EQ(to_hex(ks.data() + 16, 16), to_hex(encrypt_one(from_hex(c.second)))) << c.iv;
        // Five blocks from one block before the carry: keystream j is E(IV + j).
        auto counter = from_hex(c.iv);
        counter[15] -= 1;
        const auto batch = ctr_encrypt(key, counter, five_blocks);
        for (int j = 0; j < 5; ++j) {
            EXPECT_EQ(to_hex(batch.data() + 16 * j, 16), to_hex(encrypt_one(counter))) << c.iv << " block " << j;
            for (int k = 15; k >= 0 && ++counter[k] == 0; --k) {
            }
        }
    }
}

// Guards against the batched path differing from block-by-block keystream on
// long messages: one call against one-byte calls.
TEST(Ctr, LongMessageMatchesBytewise)
{
    const auto key = from_hex(kKey);
    const std::vector<unsigned char> iv = {0x77, 0x01};
    std::vector<unsigned char> msg(1500);
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = static_cast<unsigned char>(i ^ (i >> 8));
    const auto whole = ctr_encrypt(key, iv, msg);
    const std::vector<size_t> ones(msg.size() - 1, 1);
    EXPECT_EQ(whole, ctr_encrypt(key, iv, msg, ones));
}

// Guards against a keystream that restarts or skips between calls: any split
// of the input gives the output of one call.
TEST(Ctr, SplitsGiveOneKeystream)
{
    const auto key = from_hex(kKey);
    const std::vector<unsigned char> iv = {0x01, 0x02};
    std::vector<unsigned char> msg(100);
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = static_cast<unsigned char>(i * 7 + 3);
    const auto whole = ctr_encrypt(key, iv, msg);
    const std::vector<std::vector<size_t>> splits = {
        {10, 22}, {3, 3, 26}, {16, 16}, {20, 30}, {0, 1, 0, 15, 17, 33}, {64, 0, 5}, {99},
    };
    for (const auto& s : splits)
        EXPECT_EQ(whole, ctr_encrypt(key, iv, msg, s));
}

// Guards against a zero-length call moving the keystream, and in-place use.
TEST(Ctr, EmptyCallAndInPlace)
{
    const auto key = from_hex(kKey);
    const std::vector<unsigned char> iv = {0xaa, 0xbb};
    std::vector<unsigned char> msg(50, 0x5a);
    const auto whole = ctr_encrypt(key, iv, msg);

    kuznyechik k;
    ctr c(k);
    c.init(key.data(), 32, iv.data(), 2);
    auto buf = msg;
    c.encrypt(buf.data(), 20, buf.data());
    c.encrypt(buf.data() + 20, 0, buf.data() + 20);
    c.encrypt(buf.data() + 20, 30, buf.data() + 20);
    EXPECT_EQ(buf, whole);

    // A new init starts the keystream again.
    c.init(key.data(), 32, iv.data(), 2);
    auto again = msg;
    c.encrypt(again.data(), again.size(), again.data());
    EXPECT_EQ(again, whole);
}

// Guards against a refused init (short key, IV longer than the block) keying
// the cipher from bytes past the caller's buffer or passing plaintext through.
TEST(Ctr, RefusesShortKeyAndLongIv)
{
    const auto key = from_hex(kKey);
    const std::vector<unsigned char> long_iv(17, 1);
    const std::vector<unsigned char> msg(40, 0x33);
    kuznyechik k;
    ctr c(k);
    std::vector<unsigned char> out(msg.size(), 0xee);

    c.init(key.data(), 31, long_iv.data(), 2);
    c.encrypt(msg.data(), msg.size(), out.data());
    EXPECT_EQ(out, std::vector<unsigned char>(msg.size(), 0));

    c.init(key.data(), 32, long_iv.data(), 2);
    c.encrypt(msg.data(), msg.size(), out.data());
    EXPECT_NE(out, std::vector<unsigned char>(msg.size(), 0));

    c.init(key.data(), 32, long_iv.data(), long_iv.size());
    c.encrypt(msg.data(), msg.size(), out.data());
    EXPECT_EQ(out, std::vector<unsigned char>(msg.size(), 0));
}

// Guards against a clone that carries the key or counter of its original.
TEST(Ctr, CloneNeedsItsOwnInit)
{
    const auto key = from_hex(kKey);
    const std::vector<unsigned char> iv = {0x10, 0x20};
    const std::vector<unsigned char> msg(33, 0x01);
    kuznyechik k;
    ctr c(k);
    c.init(key.data(), 32, iv.data(), 2);
    std::unique_ptr<stream_cipher> cl(c.clone());
    std::vector<unsigned char> out(msg.size());
    cl->encrypt(msg.data(), msg.size(), out.data());
    EXPECT_EQ(out, std::vector<unsigned char>(msg.size(), 0));
    cl->init(key.data(), 32, iv.data(), 2);
    cl->encrypt(msg.data(), msg.size(), out.data());
    EXPECT_EQ(out, ctr_encrypt(key, iv, msg));
}
