#pragma once

#include <cstddef>

namespace cppcrypto {

// One keyed block permutation. Sizes are in bits; init() keys it for one
// direction, and only that direction's block operation may be used.
class block_cipher {
public:
    enum direction { encryption = 0, decryption = 1 };

    block_cipher() = default;
    virtual ~block_cipher() = default;
    block_cipher(const block_cipher&) = delete;
    block_cipher& operator=(const block_cipher&) = delete;
    block_cipher(block_cipher&&) = delete;
    block_cipher& operator=(block_cipher&&) = delete;

    virtual size_t blocksize() const = 0;
    virtual size_t keysize() const = 0;
    // A new, unkeyed object of the same class, owned by the caller.
    virtual block_cipher* clone() const = 0;
    virtual void clear() = 0;

    virtual bool init(const unsigned char* key, block_cipher::direction direction) = 0;
    virtual void encrypt_block(const unsigned char* in, unsigned char* out) = 0;
    virtual void decrypt_block(const unsigned char* in, unsigned char* out) = 0;
    virtual void encrypt_blocks(const unsigned char* in, unsigned char* out, size_t n);
    virtual void decrypt_blocks(const unsigned char* in, unsigned char* out, size_t n);
};

}  // namespace cppcrypto
