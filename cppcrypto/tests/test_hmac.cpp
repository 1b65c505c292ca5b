#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cppcrypto/hmac.h"
#include "cppcrypto/md5.h"
#include "cppcrypto/sha256.h"
#include "hex.h"

using namespace cppcrypto;
using namespace cppcrypto_test;

namespace {

struct hmac_case {
    const char* name;
    std::vector<unsigned char> key;
    std::vector<unsigned char> data;
    std::string mac;  // may be truncated (case 5)
};

std::vector<unsigned char> repeat(unsigned char b, size_t n)
{
    return std::vector<unsigned char>(n, b);
}

std::vector<hmac_case> rfc4231_cases()
{
    return {
        {"1", repeat(0x0b, 20), bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", bytes("Jefe"), bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", repeat(0x0c, 20), bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"6", repeat(0xaa, 131), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", repeat(0xaa, 131),
         bytes("This is a test using a larger than block-size key and a larger than block-size data. "
               "The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
}

std::string tag(hmac& h, const std::vector<unsigned char>& data)
{
    unsigned char out[32];
    h.hash_string(data.data(), data.size(), out);
    return to_hex(out, h.hashsize() / 8);
}

}  // namespace

// Guards against a wrong pad construction, long-key hashing or outer hash: RFC 4231.
TEST(HmacSha256, Rfc4231)
{
    for (const auto& c : rfc4231_cases()) {
        sha256 proto;
        hmac h(proto, c.key.data(), c.key.size());
        EXPECT_EQ(tag(h, c.data).substr(0, c.mac.size()), c.mac) << "case " << c.name;
        // The same tag twice: each hash_string starts again with init().
        EXPECT_EQ(tag(h, c.data).substr(0, c.mac.size()), c.mac) << "case " << c.name;
    }
}

// Guards against the string constructor dropping bytes (an embedded NUL included).
TEST(HmacSha256, StringKeyEqualsPointerKey)
{
    const std::string key("salt\0with nul", 13);
    sha256 proto;
    hmac a(proto, key);
    hmac b(proto, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    const auto msg = bytes("resource");
    EXPECT_EQ(tag(a, msg), tag(b, msg));
    EXPECT_EQ(a.hashsize(), 256u);
    EXPECT_EQ(a.blocksize(), 512u);
}

// Guards against a clone that loses the key or the prototype's class.
TEST(HmacSha256, CloneComputesSameTags)
{
    sha256 proto;
    hmac h(proto, std::string("Jefe"));
    std::unique_ptr<crypto_hash> c(h.clone());
    unsigned char out[32];
    c->hash_string("what do ya want for nothing?", out);
    EXPECT_EQ(to_hex(out, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Guards against a 64-byte key being hashed (it must be used as it is) and an
// empty key giving anything but plain 0x36 / 0x5c pads.
TEST(HmacSha256, KeyOfExactlyOneBlockAndEmptyKey)
{
    const auto key64 = repeat(0x42, 64);
    const auto msg = bytes("message");
    sha256 proto;
    hmac h(proto, key64.data(), key64.size());
    // Direct construction: H((K ^ opad) || H((K ^ ipad) || m)).
    std::vector<unsigned char> inner(64), outer(64);
    for (int i = 0; i < 64; ++i) {
        inner[i] = key64[i] ^ 0x36;
        outer[i] = key64[i] ^ 0x5c;
    }
    unsigned char ih[32], expected[32];
    inner.insert(inner.end(), msg.begin(), msg.end());
    sha256 s;
    s.hash_string(inner.data(), inner.size(), ih);
    outer.insert(outer.end(), ih, ih + 32);
    s.hash_string(outer.data(), outer.size(), expected);
    EXPECT_EQ(tag(h, msg), to_hex(expected, 32));

    hmac empty(proto, nullptr, 0);
    std::vector<unsigned char> ipad(64, 0x36), opad(64, 0x5c);
    ipad.insert(ipad.end(), msg.begin(), msg.end());
    s.hash_string(ipad.data(), ipad.size(), ih);
    opad.insert(opad.end(), ih, ih + 32);
    s.hash_string(opad.data(), opad.size(), expected);
    EXPECT_EQ(tag(empty, msg), to_hex(expected, 32));
}

// Guards against HMAC assuming SHA-256: over MD5 it gives RFC 2104's own example.
TEST(HmacMd5, Rfc2104Example)
{
    md5 proto;
    hmac h(proto, std::string("Jefe"));
    unsigned char out[16];
    h.hash_string("what do ya want for nothing?", out);
    EXPECT_EQ(to_hex(out, 16), "750c783e6ab0b503eaa86e310a5db738");
    EXPECT_EQ(h.hashsize(), 128u);
}

// Guards against clear() dropping the key: the pads survive it.
TEST(HmacSha256, UsableAfterClear)
{
    sha256 proto;
    hmac h(proto, std::string("Jefe"));
    h.init();
    h.update(reinterpret_cast<const unsigned char*>("partial"), 7);
    h.clear();
    unsigned char out[32];
    h.hash_string("what do ya want for nothing?", out);
    EXPECT_EQ(to_hex(out, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}
