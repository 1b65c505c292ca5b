#pragma once
// The 64-byte block buffering and final padding that MD5 and SHA-256 share:
// whole blocks go straight to the compression function, the rest waits in the
// block buffer; the length in bits ends the last block.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cppcrypto {
namespace detail {

// compress(block, count) processes count consecutive 64-byte blocks.
template <class Compress>
void buffer_update(unsigned char* block, size_t& pos, uint64_t& total_bits, const unsigned char* data, size_t len,
                   Compress&& compress)
{
    if (pos > 0 && pos + len >= 64) {
        const size_t fill = 64 - pos;
        std::memcpy(block + pos, data, fill);
        compress(block, 1);
        total_bits += fill * 8;
        pos = 0;
        data += fill;
        len -= fill;
    }
    if (len >= 64) {
        const size_t blocks = len / 64;
        compress(const_cast<unsigned char*>(data), blocks);
        total_bits += static_cast<uint64_t>(blocks) * 512;
        data += blocks * 64;
        len %= 64;
    }
    if (len > 0) {
        std::memcpy(block + pos, data, len);
        pos += len;
        total_bits += static_cast<uint64_t>(len) * 8;
    }
}

// Appends 0x80, zeros and the 64-bit length (little-endian for MD5,
// big-endian for SHA-256) and compresses the last block or two.
template <class Compress>
void buffer_finish(unsigned char* block, size_t& pos, uint64_t total_bits, bool big_endian_length,
                   Compress&& compress)
{
    block[pos++] = 0x80;
    if (pos > 56) {
        std::memset(block + pos, 0, 64 - pos);
        compress(block, 1);
        pos = 0;
        std::memset(block, 0, 56);
    } else {
        std::memset(block + pos, 0, 56 - pos);
    }
    for (int i = 0; i < 8; ++i)
        block[56 + i] = static_cast<unsigned char>(total_bits >> (big_endian_length ? 56 - 8 * i : 8 * i));
    compress(block, 1);
}

} // namespace detail
} // namespace cppcrypto
