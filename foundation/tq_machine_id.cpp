/*
 * Derives a machine identifier as an HMAC-SHA256 over the host's node name, the first line of
 * /etc/machine-id and the system name, then keys Kuznyechik in counter mode with it to turn
 * strings into cipher text and back. encrypt_string and decrypt_string both go through crypt,
 * which recomputes the identifier on each call. Text encrypted on one machine therefore decrypts
 * only where those three inputs are the same.
 */
#include "foundation/tq_machine_id.h"

#include <sys/utsname.h>

#include <fstream>
#include <vector>

#include "cppcrypto/ctr.h"
#include "cppcrypto/hmac.h"
#include "cppcrypto/kuznyechik.h"
#include "cppcrypto/sha256.h"
#include "foundation/tq_secrets.h"
#include "foundation/tq_utils_common.h"
#include "foundation/tq_utils_misc.h"

namespace tq_utils_common {
namespace server {

namespace {

constexpr std::size_t kKeyBytes = 256 / 8;
// The unit that encrypt_string pads its input to.
constexpr std::size_t kBlockBytes = 128 / 8;

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Kuznyechik-CTR keyed with the first 32 characters of the machine identifier.
void crypt(const std::vector<unsigned char>& in, std::vector<unsigned char>& out, bool encrypt)
{
    const std::string key = hardware_id();
    cppcrypto::kuznyechik cipher;
    cppcrypto::ctr mode(cipher);
    mode.init(reinterpret_cast<const unsigned char*>(key.data()), kKeyBytes,
              reinterpret_cast<const unsigned char*>(telvinor::kPassPhrase), telvinor::kPassPhraseIvLength);
    out.assign(in.size(), 0);
    if (in.empty())
        return;
    // Counter mode applies the same keystream either way, so the flag only chooses which call is
    // made.
    if (encrypt)
        mode.encrypt(in.data(), in.size(), out.data());
    else
        mode.decrypt(in.data(), in.size(), out.data());
}

} // namespace

std::string hardware_id()
{
    std::string message = get_nodename();
    std::ifstream machine_id("/etc/machine-id");
    std::string first_line;
    // An absent or unreadable file adds nothing to the message rather than failing.
    if (machine_id.is_open())
        std::getline(machine_id, first_line);
    message += first_line;
    struct utsname info;
    uname(&info);
    message += info.sysname;

    cppcrypto::sha256 sha;
    cppcrypto::hmac mac(sha, reinterpret_cast<const unsigned char*>(telvinor::kHmacSalt), telvinor::kHmacSaltLength);
    unsigned char digest[32];
    mac.hash_string(message, digest);
    return digest_as_string(digest, sizeof digest);
}

void encrypt_string(std::string& s)
{
    std::vector<unsigned char> plain(s.begin(), s.end());
    // Zero bytes pad the input up to the next multiple of 16, always adding at least one: 5 bytes
    // become 16, and 16 become 32. decrypt_string drops the padding by stopping at the first zero
    // byte.
    plain.resize(s.size() - s.size() % kBlockBytes + kBlockBytes, 0);
    std::vector<unsigned char> cipher_text;
    crypt(plain, cipher_text, true);
    s = digest_as_string(cipher_text.data(), static_cast<unsigned>(cipher_text.size()));
}

void decrypt_string(std::string& s)
{
    // Anything but pairs of hexadecimal digits has no plaintext.
    std::vector<unsigned char> cipher_text;
    // Each byte needs two digits, so an odd length such as "0a1" clears s.
    if (s.size() % 2 != 0) {
        s.clear();
        return;
    }
    cipher_text.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int high = hex_value(s[i]);
        const int low = hex_value(s[i + 1]);
        if (high < 0 || low < 0) {
            s.clear();
            return;
        }
        cipher_text.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    std::vector<unsigned char> plain;
    crypt(cipher_text, plain, false);
    std::size_t end = 0;
    while (end < plain.size() && plain[end] != 0)
        ++end;
    s.assign(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(end));
}

} // namespace server
} // namespace tq_utils_common
