#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace cppcrypto {

// Every hash of the system (SHA-256, SHA-224, MD5, HMAC) behind one interface.
// Sizes are in bits. A new object holds no message: init() comes first.
class crypto_hash {
public:
    crypto_hash() = default;
    virtual ~crypto_hash() = default;
    crypto_hash(const crypto_hash&) = delete;
    crypto_hash& operator=(const crypto_hash&) = delete;
    crypto_hash(crypto_hash&&) = delete;
    crypto_hash& operator=(crypto_hash&&) = delete;

    virtual void init() = 0;
    virtual void update(const unsigned char* data, size_t len) = 0;
    virtual void final(unsigned char* hash) = 0;

    virtual size_t hashsize() const = 0;
    virtual size_t blocksize() const = 0;
    // A new object of the same class, owned by the caller, without message state.
    virtual crypto_hash* clone() const = 0;
    virtual void clear() = 0;

    // One-shot digest: init, update, final through the virtual operations.
    void hash_string(const unsigned char* data, size_t len, unsigned char* hash);
    void hash_string(const char* data, size_t len, unsigned char* hash);
    void hash_string(const std::string& data, unsigned char* hash);

protected:
    void validate_hash_size(size_t hs, size_t max) const;
    void validate_hash_size(size_t hs, std::initializer_list<size_t> valid) const;
};

}  // namespace cppcrypto
