#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "cppcrypto/alignedarray.h"
#include "cppcrypto/crypto_hash.h"

namespace cppcrypto {

// FIPS 180-4 SHA-256. The block function is chosen once, in the constructor,
// from the processor's features and bound to this object's chaining words,
// so the object is neither copyable nor movable (crypto_hash forbids both).
class sha256 : public crypto_hash {
public:
    sha256();
    ~sha256() override;

    void init() override;
    void update(const unsigned char* data, size_t len) override;
    void final(unsigned char* hash) override;

    size_t hashsize() const override { return 256; }
    size_t blocksize() const override { return 512; }
    crypto_hash* clone() const override { return new sha256; }
    void clear() override;

protected:
    // The portable compression of num_blks 64-byte blocks into H.
    void transform(void* m, size_t num_blks);
    // Pads the message and leaves the digest, big-endian, in H.
    void finish();
    uint32_t* state() { return H; }

private:
    std::function<void(void*, size_t)> transfunc;
    aligned_pod_array<uint32_t, 8, 32> H;
    std::array<unsigned char, 64> m{};
    size_t pos = 0;
    uint64_t total = 0;
};

// SHA-224: SHA-256 with other initial words, truncated to 28 bytes.
class sha224 : public sha256 {
public:
    sha224() = default;
    ~sha224() override;

    void init() override;
    void final(unsigned char* hash) override;
    size_t hashsize() const override { return 224; }
    crypto_hash* clone() const override { return new sha224; }
};

}  // namespace cppcrypto
