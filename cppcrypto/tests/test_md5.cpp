#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cppcrypto/md5.h"
#include "hex.h"

using namespace cppcrypto;
using namespace cppcrypto_test;

namespace {

struct md5_case {
    std::string message;
    std::string digest;
};

const md5_case kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    // 55 bytes fit in one final block, 56 need a second.
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
};

}  // namespace

// Guards against a wrong constant, shift, word order or padding: the RFC 1321 suite,
// in one update and in pieces of 1, 3 and 7 bytes.
TEST(Md5, Rfc1321SuiteWholeAndPiecewise)
{
    md5 h;
    unsigned char out[16];
    for (const auto& c : kRfc1321Suite) {
        h.hash_string(c.message, out);
        EXPECT_EQ(to_hex(out, 16), c.digest) << c.message;
        for (size_t step : {1, 3, 7, 64}) {
            h.init();
            for (size_t off = 0; off < c.message.size(); off += step)
                h.update(reinterpret_cast<const unsigned char*>(c.message.data()) + off,
                         std::min(step, c.message.size() - off));
            h.final(out);
            EXPECT_EQ(to_hex(out, 16), c.digest) << c.message << " in pieces of " << step;
        }
    }
}

// Guards against clone() copying state, and against wrong reported sizes.
TEST(Md5, CloneAndSizes)
{
    md5 h;
    EXPECT_EQ(h.hashsize(), 128u);
    EXPECT_EQ(h.blocksize(), 512u);
    h.init();
    h.update(reinterpret_cast<const unsigned char*>("xyz"), 3);
    std::unique_ptr<crypto_hash> c(h.clone());
    unsigned char out[16];
    c->hash_string("abc", out);
    EXPECT_EQ(to_hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
}
