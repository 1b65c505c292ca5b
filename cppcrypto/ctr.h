#pragma once

#include <cstddef>
#include <memory>

#include "cppcrypto/block_cipher.h"

namespace cppcrypto {

// A keystream generator keyed with a key and an initialisation vector.
// Sizes are in bits.
class stream_cipher {
public:
    stream_cipher() = default;
    virtual ~stream_cipher() = default;
    stream_cipher(const stream_cipher&) = delete;
    stream_cipher& operator=(const stream_cipher&) = delete;
    stream_cipher(stream_cipher&&) = delete;
    stream_cipher& operator=(stream_cipher&&) = delete;

    virtual size_t keysize() const = 0;
    virtual size_t ivsize() const = 0;
    // A new, unkeyed object of the same class, owned by the caller.
    virtual stream_cipher* clone() const = 0;
    virtual void clear() = 0;

    virtual void init(const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen) = 0;
    virtual void encrypt(const unsigned char* in, size_t len, unsigned char* out) = 0;
    virtual void decrypt(const unsigned char* in, size_t len, unsigned char* out) = 0;
};

// Counter mode (GOST R 34.13-2015) over any block cipher. The counter block
// is the IV followed by zero bytes, incremented as one big-endian number;
// one keystream runs across all encrypt() calls since the last init().
class ctr : public stream_cipher {
public:
    explicit ctr(const block_cipher& cipher);
    ~ctr() override;

    size_t keysize() const override { return cipher_->keysize(); }
    size_t ivsize() const override { return cipher_->blocksize(); }
    stream_cipher* clone() const override;
    void clear() override;

    // A key shorter than keysize()/8 bytes or an IV longer than the block is
    // refused: the object is left unkeyed.
    void init(const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen) override;
    // Unkeyed (never initialised, or the last init() refused), the output is
    // all zero bytes: neither the input nor a keystream of a guessable key.
    void encrypt(const unsigned char* in, size_t len, unsigned char* out) override;
    void decrypt(const unsigned char* in, size_t len, unsigned char* out) override;

private:
    void increment_counter();
    void next_block();

    unsigned char* block_ = nullptr;
    unsigned char* iv_ = nullptr;
    size_t pos = 0;
    size_t nb_ = 0;
    std::unique_ptr<block_cipher> cipher_;
    bool keyed_ = false;
};

}  // namespace cppcrypto
