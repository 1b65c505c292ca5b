// Random messages checked against the openssl command-line tool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cppcrypto/hmac.h"
#include "cppcrypto/md5.h"
#include "cppcrypto/sha256.h"
#include "hex.h"

using namespace cppcrypto;
using namespace cppcrypto_test;

namespace {

// Each test gets its own temporary directory holding one message file, which openssl reads by
// name; SetUp also fails the test at once when the openssl tool does not answer.
class OpensslOracle : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        // TMPDIR is used only when set and non-empty; mkdtemp replaces the six X characters.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cppcrypto-oracle-XXXXXX";
        // mkdtemp rewrites the name in place, so it needs a writable, null-terminated copy.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
        file_ = dir_ + "/message";
        // If popen fails, run returns an empty string, so this comparison fails too.
        ASSERT_EQ(run("openssl version").substr(0, 7), "OpenSSL") << "the openssl tool is needed as the oracle";
    }
    void TearDown() override
    {
        // The file goes first because rmdir only removes an empty directory.
        std::remove(file_.c_str());
        rmdir(dir_.c_str());
    }

    // Collects everything the command writes to standard output until end of file; its exit status
    // is not checked.
    static std::string run(const std::string& command)
    {
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        if (p == nullptr)
            return out;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }

    // The first field of "openssl dgst -r" for the message in file_.
    std::string openssl_digest(const std::vector<unsigned char>& msg, const std::string& args)
    {
        {
            // Truncation keeps a shorter message from leaving the tail of the previous one in the
            // file.
            std::ofstream f(file_, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(msg.data()), static_cast<std::streamsize>(msg.size()));
        }
        // Stderr is merged so an openssl error text reaches the comparison and fails it.
        const std::string out = run("openssl dgst " + args + " -r '" + file_ + "' 2>&1");
        // With -r the line reads "digest *file", so the text before the first space is the digest.
        return out.substr(0, out.find(' '));
    }

    static std::string ours(crypto_hash& h, const std::vector<unsigned char>& msg)
    {
        std::vector<unsigned char> out(h.hashsize() / 8);
        // In uneven pieces, to cover the buffering on the way.
        h.init();
        size_t off = 0;
        // Piece sizes are step % 200 with step 1, 4, 13, 40, 121, 364, 1093…, giving 1, 4, 13, 40,
        // 121, 164, 93…
        for (size_t step = 1; off < msg.size(); step = step * 3 + 1) {
            const size_t n = std::min(step % 200, msg.size() - off);
            h.update(msg.data() + off, n);
            off += n;
        }
        h.final(out.data());
        return to_hex(out);
    }

    std::string dir_;
    std::string file_;
};

std::vector<unsigned char> random_bytes(std::mt19937& rng, size_t n)
{
    std::vector<unsigned char> v(n);
    // Each byte keeps the low 8 bits of one generator output.
    for (auto& b : v)
        b = static_cast<unsigned char>(rng());
    return v;
}

}  // namespace

// Guards against any digest fault that the fixed vectors miss: random lengths
// around block boundaries and larger messages, against openssl dgst.
TEST_F(OpensslOracle, Sha256Sha224Md5)
{
    std::mt19937 rng(31337);
    // Lengths sit on either side of 55/56 and of the 64- and 128-byte block edges.
    const size_t lengths[] = {1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096 + 17, 100000};
    for (size_t len : lengths) {
        const auto msg = random_bytes(rng, len);
        sha256 s256;
        sha224 s224;
        md5 m;
        EXPECT_EQ(ours(s256, msg), openssl_digest(msg, "-sha256")) << len;
        EXPECT_EQ(ours(s224, msg), openssl_digest(msg, "-sha224")) << len;
        EXPECT_EQ(ours(m, msg), openssl_digest(msg, "-md5")) << len;
    }
}

// Guards against HMAC faults with key lengths below, at and above the block size.
TEST_F(OpensslOracle, HmacSha256AndMd5)
{
    std::mt19937 rng(4231);
    // Keys longer than the 64-byte block are hashed first under HMAC, so 65 and above take that
    // path.
    const size_t key_lengths[] = {1, 16, 32, 63, 64, 65, 131, 200};
    for (size_t klen : key_lengths) {
        const auto key = random_bytes(rng, klen);
        const auto msg = random_bytes(rng, 1 + rng() % 300);
        // Hex carries any key byte through the shell unchanged.
        const std::string macopt = " -mac HMAC -macopt hexkey:" + to_hex(key);
        sha256 s;
        hmac h(s, key.data(), key.size());
        EXPECT_EQ(ours(h, msg), openssl_digest(msg, "-sha256" + macopt)) << klen;
        md5 m;
        hmac hm(m, key.data(), key.size());
        EXPECT_EQ(ours(hm, msg), openssl_digest(msg, "-md5" + macopt)) << klen;
    }
}
