/*
 * Declares the MD5 hash: four chaining words, a one-block input buffer and the counters that
 * update and final share with the buffering helper.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cppcrypto/alignedarray.h"
#include "cppcrypto/crypto_hash.h"

namespace cppcrypto {

// RFC 1321 MD5.
class md5 : public crypto_hash {
public:
    md5();
    ~md5() override;

    void init() override;
    void update(const unsigned char* data, size_t len) override;
    void final(unsigned char* hash) override;

    // Both sizes are in bits: a 16-byte digest and 64-byte blocks.
    size_t hashsize() const override { return 128; }
    size_t blocksize() const override { return 512; }
    crypto_hash* clone() const override { return new md5; }
    void clear() override;

private:
    void transform(const unsigned char* data, size_t num_blks);

    // Chaining words, 32-byte aligned.
    aligned_pod_array<uint32_t, 4, 32> H;
    // Holds the bytes of a block not yet full between update calls.
    std::array<unsigned char, 64> m{};
    size_t pos = 0;
    uint64_t total = 0;
};

}  // namespace cppcrypto
