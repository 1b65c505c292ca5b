/*
 * Tests the machine identifier and the host-bound string encryption built on it. The identifier is
 * checked against an HMAC-SHA-256 computed by the openssl tool, and encryption is checked for
 * padded lengths, round trips, keystream form and malformed input. The same binary also acts as
 * its own helper: run with "--scenario", it prints one result and exits instead of running the
 * tests. run_as_host uses that mode to start the binary under another node name and machine-id
 * file, so results can be compared across hosts.
 */
#include "foundation/tq_machine_id.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "cppcrypto/kuznyechik.h"
#include "foundation/tests/test_support.h"
#include "foundation/tq_secrets.h"
#include "foundation/tq_utils_common.h"
#include "foundation/tq_utils_misc.h"

using foundation_test::read_file;
using foundation_test::self_exe;
using foundation_test::ScratchDir;
using foundation_test::write_file;
using namespace tq_utils_common::server;

namespace {

// A non-zero exit is reported as a test failure but the output is still returned. Trailing
// newlines are stripped so that command output compares equal to the scenario output, which is
// written without one.
std::string shell_output(const std::string& command)
{
    std::string output;
    const int rc = tq_utils_common::execute_command(command, output);
    EXPECT_EQ(rc, 0) << command << "\n" << output;
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

bool has_machine_id() { return access("/etc/machine-id", F_OK) == 0; }

// Runs a scenario of this binary with its own node name and, when the host
// has one, its own /etc/machine-id, in private UTS and mount namespaces.
std::string run_as_host(const std::string& host, const std::string& machine_id_file, const std::string& scenario,
                        const std::string& arg = "")
{
    // The bind mount needs an existing /etc/machine-id to mount over, so without one only the node
    // name changes. "sh" fills $0, so the host, file, binary, scenario and argument arrive as $1
    // to $5.
    const std::string bind = has_machine_id() ? "mount --bind \"$2\" /etc/machine-id && " : "";
    return shell_output("unshare --uts --mount --propagation private /bin/sh -c 'hostname \"$1\" && " + bind +
                        "exec \"$3\" --scenario \"$4\" \"$5\"' sh '" + host + "' '" + machine_id_file + "' '" +
                        self_exe() + "' " + scenario + " '" + arg + "'");
}

// HMAC-SHA-256 by openssl, independent of our code.
std::string openssl_hmac(const std::string& message)
{
    ScratchDir dir;
    write_file(dir / "message", message);
    // openssl prints a label, then a space and the hex digest, so the text after the last space is
    // the digest.
    const std::string out = shell_output("openssl dgst -sha256 -hmac '" + std::string(telvinor::kHmacSalt) + "' < '" +
                                         (dir / "message") + "'");
    return out.substr(out.rfind(' ') + 1);
}

std::string sysname()
{
    struct utsname info;
    uname(&info);
    return info.sysname;
}

// Each pair of characters is read as one byte; a lone trailing character is ignored.
std::vector<unsigned char> from_hex(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

} // namespace

// Guards against a wrong derivation of the identifier (message order, key, hex form).
TEST(HardwareId, MatchesAnIndependentHmac)
{
    ScratchDir dir;
    struct Case {
        std::string host;
        std::string machine_id;
    };
    // Only the first line of the file should count, and an empty file must still give an
    // identifier.
    const std::vector<Case> cases = {
        {"gp-master", "0123456789abcdef0123456789abcdef\nsecond line\n"},
        {"gp-other", "0123456789abcdef0123456789abcdef\n"},
        {"gp-master", "ffffffffffffffffffffffffffffffff"},
        {"gp-master", ""},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        write_file(dir / "machine-id", c.machine_id);
        const std::string id = run_as_host(c.host, dir / "machine-id", "hardware_id");
        // With no machine-id on the host nothing was mounted, so the expected message has no
        // machine-id part.
        const std::string first_line = has_machine_id() ? c.machine_id.substr(0, c.machine_id.find('\n'))
                                                        : std::string();
        // The expected message is the node name, then the machine-id's first line, then the kernel
        // name, in that order.
        EXPECT_EQ(id, openssl_hmac(c.host + first_line + sysname())) << c.host;
        // SHA-256 gives 32 bytes, which is 64 hex characters.
        EXPECT_EQ(id.size(), 64u);
        ids.push_back(id);
    }
    EXPECT_NE(ids[0], ids[1]) << "the node name must change the identifier";
    if (has_machine_id()) {
        EXPECT_NE(ids[0], ids[2]) << "the machine id must change the identifier";
    }
    // Repeated calls in one process must give the same identifier.
    EXPECT_EQ(hardware_id(), hardware_id());
}

// Guards against wrong padding: always at least one zero byte, whole 16-byte blocks.
TEST(StringEncryption, Lengths)
{
    // n bytes plus one zero byte, rounded up to 16 bytes, then doubled by hex encoding. For
    // example, 15 bytes becomes 16 bytes and 32 characters, while 16 bytes becomes 32 bytes and 64
    // characters.
    const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 32}, {1, 32}, {15, 32}, {16, 64}, {31, 64}, {32, 96}};
    for (const auto& c : cases) {
        std::string s(c.first, 'a');
        encrypt_string(s);
        EXPECT_EQ(s.size(), c.second) << c.first;
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    }
}

// Guards against a round trip losing or changing text.
TEST(StringEncryption, RoundTrip)
{
    const std::vector<std::string> texts = {"", "secret", "exactly 16 bytes", "ключ с пробелами и ' \" $",
                                            std::string(100, 'z')};
    for (const auto& text : texts) {
        std::string s = text;
        encrypt_string(s);
        // Even "" must change, since padding turns it into one encrypted block.
        EXPECT_NE(s, text);
        decrypt_string(s);
        EXPECT_EQ(s, text);
    }
}

// Guards against a wrong key, counter block or mode: the keystream is Kuznyechik of the counter block
// (the pass phrase's first 2 bytes, then zeros) under the identifier's first 32 characters, and CTR is a XOR.
TEST(StringEncryption, KeystreamAndXorProperty)
{
    // The empty string pads to one block of zeros, so its ciphertext is the bare keystream block.
    std::string zeros;  // 16 zero bytes after padding
    encrypt_string(zeros);
    // The 32 ASCII characters are used directly as the 32-byte key.
    const std::string key = hardware_id().substr(0, 32);
    cppcrypto::kuznyechik cipher;
    cipher.init(reinterpret_cast<const unsigned char*>(key.data()), cppcrypto::block_cipher::encryption);
    unsigned char counter[16] = {};
    counter[0] = static_cast<unsigned char>(telvinor::kPassPhrase[0]);
    counter[1] = static_cast<unsigned char>(telvinor::kPassPhrase[1]);
    unsigned char block[16];
    cipher.encrypt_block(counter, block);
    EXPECT_EQ(zeros, tq_utils_common::digest_as_string(block, 16));

    // Both texts are 20 bytes and pad to 32, so both use the same two keystream blocks. XOR of the
    // ciphertexts then cancels the keystream.
    std::string a = "first plaintext!!xyz";
    std::string b = "other words here, ok";
    std::string ea = a;
    std::string eb = b;
    encrypt_string(ea);
    encrypt_string(eb);
    const auto ca = from_hex(ea);
    const auto cb = from_hex(eb);
    ASSERT_EQ(ca.size(), 32u);
    // Zero-filling to 32 matches the padding applied before encryption.
    a.resize(32, '\0');
    b.resize(32, '\0');
    for (std::size_t i = 0; i < 32; ++i)
        EXPECT_EQ(ca[i] ^ cb[i], static_cast<unsigned char>(a[i] ^ b[i])) << i;
}

// Guards against crashes or garbage on input that is not pairs of hexadecimal digits.
TEST(StringEncryption, MalformedInputFailsCleanly)
{
    std::string good = "text";
    encrypt_string(good);
    // The bad inputs cover an odd length in two ways, non-hex characters, and a leading space.
    const std::vector<std::string> bad_inputs = {good.substr(1), good + "0", "zz" + good.substr(2), "0g", " 1"};
    for (const auto& bad : bad_inputs) {
        std::string s = bad;
        decrypt_string(s);
        EXPECT_EQ(s, "") << bad;
    }
    std::string upper = good;
    // Uppercase hex digits must decode the same as lowercase.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    decrypt_string(upper);
    EXPECT_EQ(upper, "text");
    std::string empty;
    decrypt_string(empty);
    EXPECT_EQ(empty, "");
}

// Guards against a string encrypted on one host decrypting on another.
TEST(StringEncryption, BoundToTheHost)
{
    ScratchDir dir;
    write_file(dir / "machine-id", "0123456789abcdef0123456789abcdef\n");
    // 12 bytes pad to 16, which gives 32 hex characters.
    const std::string cipher_text = run_as_host("host-a", dir / "machine-id", "encrypt", "bound secret");
    EXPECT_EQ(cipher_text.size(), 32u);
    EXPECT_EQ(run_as_host("host-a", dir / "machine-id", "decrypt", cipher_text), "bound secret");
    // Only the node name differs here, so the changed identifier alone must spoil decryption.
    EXPECT_NE(run_as_host("host-b", dir / "machine-id", "decrypt", cipher_text), "bound secret");
}

int main(int argc, char** argv)
{
    // This is the helper mode that run_as_host starts. An unknown scenario exits with 2, which
    // shell_output reports as a failure.
    if (argc == 4 && std::string(argv[1]) == "--scenario") {
        const std::string scenario = argv[2];
        std::string value = argv[3];
        if (scenario == "hardware_id")
            value = hardware_id();
        else if (scenario == "encrypt")
            encrypt_string(value);
        else if (scenario == "decrypt")
            decrypt_string(value);
        else
            return 2;
        std::fwrite(value.data(), 1, value.size(), stdout);
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
