#pragma once

#include <cstddef>
#include <cstdint>

#include "cppcrypto/block_cipher.h"

namespace cppcrypto {

// GOST R 34.12-2015 "Kuznyechik": 128-bit blocks, 256-bit keys.
// Byte 0 of a key or block in memory is the leftmost byte as the standard
// prints it.
class kuznyechik : public block_cipher {
public:
    kuznyechik() = default;
    ~kuznyechik() override;

    size_t blocksize() const override { return 128; }
    size_t keysize() const override { return 256; }
    block_cipher* clone() const override { return new kuznyechik; }
    void clear() override;

    bool init(const unsigned char* key, block_cipher::direction direction) override;
    void encrypt_block(const unsigned char* in, unsigned char* out) override;
    void decrypt_block(const unsigned char* in, unsigned char* out) override;
    // Four blocks at a time, interleaved: each round waits on table loads.
    void encrypt_blocks(const unsigned char* in, unsigned char* out, size_t n) override;
    void decrypt_blocks(const unsigned char* in, unsigned char* out, size_t n) override;

protected:
    // K1..K10 for the direction of the last init(); for decryption K2..K10
    // are stored passed through the inverse linear transformation.
    alignas(16) uint64_t rk[10][2] = {};
};

}  // namespace cppcrypto
