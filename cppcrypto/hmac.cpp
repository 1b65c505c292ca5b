/*
 * Computes HMAC over a cloned inner hash. Construction turns the key into two block-sized pads:
 * the key, zero-padded to the block size, XORed with 0x36 and with 0x5c. init() starts the inner
 * hash with the inner pad and update() feeds the message through. final() finishes the inner
 * digest, then reuses the same inner hash object for the outer pass over the outer pad and that
 * digest. The pads persist, so one keyed object yields a tag per init()/final() pair.
 */
#include "cppcrypto/hmac.h"

#include <cstring>
#include <vector>

#include "cppcrypto/wipe.h"

namespace cppcrypto {

hmac::hmac(const crypto_hash& hash, const unsigned char* key, size_t keylen)
    : hash_(hash.clone())
{
    construct(key, keylen);
}

hmac::hmac(const crypto_hash& hash, const std::string& key)
    : hash_(hash.clone())
{
    construct(reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

hmac::hmac(std::unique_ptr<crypto_hash> hash, const unsigned char* ipad, const unsigned char* opad)
    : hash_(std::move(hash))
{
    const size_t nb = pad_size();
    std::unique_ptr<unsigned char[]> i(new unsigned char[nb]);
    std::unique_ptr<unsigned char[]> o(new unsigned char[nb]);
    std::memcpy(i.get(), ipad, nb);
    std::memcpy(o.get(), opad, nb);
    ipad_ = i.release();
    opad_ = o.release();
}

void hmac::construct(const unsigned char* key, size_t keylen)
{
    const size_t nb = pad_size();
    std::unique_ptr<unsigned char[]> i(new unsigned char[nb]());
    std::unique_ptr<unsigned char[]> o(new unsigned char[nb]());
    ipad_ = i.release();
    opad_ = o.release();
    // A key of up to one block is copied into the zeroed pad as is; for example, a 28-byte key
    // under SHA-256's 64-byte block leaves 36 zero bytes before the XORs.
    if (keylen <= nb) {
        if (keylen > 0)
            std::memcpy(ipad_, key, keylen);
    } else {
        // A key longer than a block is replaced by its digest.
        hash_->hash_string(key, keylen, ipad_);
        hash_->clear();
    }
    // The copy comes before the XORs so both pads start from the same zero-padded key.
    std::memcpy(opad_, ipad_, nb);
    for (size_t i = 0; i < nb; ++i) {
        opad_[i] ^= 0x5c;
        ipad_[i] ^= 0x36;
    }
}

hmac::~hmac()
{
    clear();
    const size_t nb = pad_size();
    secure_wipe(ipad_, nb);
    secure_wipe(opad_, nb);
    delete[] ipad_;
    delete[] opad_;
}

void hmac::init()
{
    hash_->init();
    hash_->update(ipad_, pad_size());
}

void hmac::update(const unsigned char* data, size_t len)
{
    hash_->update(data, len);
}

void hmac::final(unsigned char* hash)
{
    const size_t hs = hash_->hashsize() / 8;
    std::vector<unsigned char> inner(hs);
    hash_->final(inner.data());
    // The inner hash object is reused for the outer pass, so the next tag needs init() again,
    // which re-feeds the inner pad.
    hash_->init();
    hash_->update(opad_, pad_size());
    hash_->update(inner.data(), hs);
    secure_wipe(inner.data(), hs);
    hash_->final(hash);
}

crypto_hash* hmac::clone() const
{
    // The clone copies the finished pads rather than the key, which is never stored.
    return new hmac(std::unique_ptr<crypto_hash>(hash_->clone()), ipad_, opad_);
}

void hmac::clear()
{
    hash_->clear();
}

}  // namespace cppcrypto
