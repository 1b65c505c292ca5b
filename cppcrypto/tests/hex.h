/*
 * Helpers for tests: bytes to lowercase hex, hex back to bytes, and text to bytes.
 */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cppcrypto_test {

inline std::string to_hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High nibble first: 0xa5 gives "a5".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string to_hex(const std::vector<unsigned char>& v)
{
    return to_hex(v.data(), v.size());
}

inline std::vector<unsigned char> from_hex(const std::string& s)
{
    std::vector<unsigned char> v;
    // Reads two digits at a time; an odd trailing digit is dropped, and "" gives an empty vector.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

inline std::vector<unsigned char> bytes(const std::string& s)
{
    // Copies each char as it is, embedded NULs included.
    return std::vector<unsigned char>(s.begin(), s.end());
}

}  // namespace cppcrypto_test
