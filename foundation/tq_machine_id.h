#pragma once
// A stable identifier of this host, and strings encrypted so that only the
// same host (node name, machine id and system name) can decrypt them.

#include <string>

namespace tq_utils_common {
namespace server {

// 64 lowercase hexadecimal characters: HMAC-SHA-256 of node name, first line
// of /etc/machine-id and system name, keyed with the shared salt.
std::string hardware_id();

// Replaces s by the hexadecimal Kuznyechik-CTR ciphertext of s padded with
// zero bytes (at least one) to a multiple of 16 bytes.
void encrypt_string(std::string& s);

// Undoes encrypt_string; the text ends at the first zero byte. Input that is
// not an even number of hexadecimal digits gives an empty string.
void decrypt_string(std::string& s);

} // namespace server
} // namespace tq_utils_common
