#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "cppcrypto/crypto_hash.h"

namespace cppcrypto {

// RFC 2104 HMAC over any crypto_hash. Keyed once, at construction; each tag
// is init(), update()s, final(). Sizes are those of the inner hash.
class hmac : public crypto_hash {
public:
    hmac(const crypto_hash& hash, const unsigned char* key, size_t keylen);
    hmac(const crypto_hash& hash, const std::string& key);
    ~hmac() override;

    void init() override;
    void update(const unsigned char* data, size_t len) override;
    void final(unsigned char* hash) override;

    size_t hashsize() const override { return hash_->hashsize(); }
    size_t blocksize() const override { return hash_->blocksize(); }
    crypto_hash* clone() const override;
    void clear() override;

private:
    // For clone(): takes the inner hash and copies the pads of another object.
    hmac(std::unique_ptr<crypto_hash> hash, const unsigned char* ipad, const unsigned char* opad);
    void construct(const unsigned char* key, size_t keylen);
    size_t pad_size() const { return hash_->blocksize() / 8; }

    unsigned char* ipad_ = nullptr;
    unsigned char* opad_ = nullptr;
    std::unique_ptr<crypto_hash> hash_;
};

}  // namespace cppcrypto
