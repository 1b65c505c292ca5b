#include "cppcrypto/ctr.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cppcrypto/cpuinfo.h"
#include "cppcrypto/wipe.h"

namespace cppcrypto {

namespace {

// out[k] = in[k] ^ ks[k] for k < n; n is a whole block (16, 32 or 64 bytes
// go through 128-bit registers) or the tail of the message.
inline void xor_block(const unsigned char* in, const unsigned char* ks, unsigned char* out, size_t n, bool vector)
{
    size_t k = 0;
#if defined(__SSE2__)
    if (vector && (n == 16 || n == 32 || n == 64 || (n > 16 && n < 32))) {
        const size_t whole = n >= 32 ? n : 16;
        for (; k < whole; k += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks + k));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_xor_si128(a, b));
        }
    }
#else
    (void)vector;
#endif
    for (; k < n; ++k)
        out[k] = in[k] ^ ks[k];
}

}  // namespace

ctr::ctr(const block_cipher& cipher)
{
    nb_ = cipher.blocksize() / 8;
    cipher_.reset(cipher.clone());
    std::unique_ptr<unsigned char[]> block(new unsigned char[nb_]());
    std::unique_ptr<unsigned char[]> iv(new unsigned char[nb_]());
    block_ = block.release();
    iv_ = iv.release();
    pos = 0;
}

ctr::~ctr()
{
    clear();
    delete[] block_;
    delete[] iv_;
}

stream_cipher* ctr::clone() const
{
    return new ctr(*cipher_);
}

void ctr::clear()
{
    secure_wipe(block_, nb_);
    secure_wipe(iv_, nb_);
    cipher_->clear();
    pos = 0;
    keyed_ = false;
}

void ctr::init(const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen)
{
    // A short key would make the cipher read past the caller's buffer; a
    // long IV past the counter block. Either way nothing is keyed.
    if (key == nullptr || keylen < cipher_->keysize() / 8 || ivlen > nb_ || (ivlen > 0 && iv == nullptr)) {
        clear();
        return;
    }
    cipher_->init(key, block_cipher::encryption);
    std::memset(iv_, 0, nb_);
    if (ivlen > 0)
        std::memcpy(iv_, iv, ivlen);
    secure_wipe(block_, nb_);
    pos = 0;
    keyed_ = true;
}

void ctr::increment_counter()
{
    // The counter is one big-endian number; all ones wraps to zero.
    for (size_t k = nb_; k-- > 0;) {
        if (++iv_[k] != 0)
            break;
    }
}

void ctr::next_block()
{
    cipher_->encrypt_block(iv_, block_);
    increment_counter();
}

void ctr::encrypt(const unsigned char* in, size_t len, unsigned char* out)
{
    if (len == 0)
        return;
    if (!keyed_) {
        std::memset(out, 0, len);
        return;
    }
    size_t i = 0;
    if (pos != 0 && pos < nb_) {
        for (; i < len && pos < nb_; ++i, ++pos)
            out[i] = in[i] ^ block_[pos];
    }
    if (i == len)
        return;
    const bool vector = cpu_info::sse2();
    pos = 0;
    // Whole blocks in batches, so that the cipher can work on several
    // counter blocks at once; the keystream is the same as block by block.
    constexpr size_t kBatchBytes = 512;
    if (nb_ <= kBatchBytes / 2 && len - i >= 2 * nb_) {
        alignas(16) unsigned char counters[kBatchBytes];
        alignas(16) unsigned char stream[kBatchBytes];
        const size_t max_blocks = kBatchBytes / nb_;
        while (len - i >= 2 * nb_) {
            const size_t n = std::min(max_blocks, (len - i) / nb_);
            for (size_t j = 0; j < n; ++j) {
                std::memcpy(counters + j * nb_, iv_, nb_);
                increment_counter();
            }
            cipher_->encrypt_blocks(counters, stream, n);
            for (size_t j = 0; j < n; ++j)
                xor_block(in + i + j * nb_, stream + j * nb_, out + i + j * nb_, nb_, vector);
            i += n * nb_;
        }
        secure_wipe(stream, sizeof(stream));
    }
    while (i < len) {
        next_block();
        const size_t rest = len - i;
        if (rest >= nb_) {
            xor_block(in + i, block_, out + i, nb_, vector);
            i += nb_;
        } else {
            xor_block(in + i, block_, out + i, rest, vector);
            pos = rest;
            i = len;
        }
    }
}

void ctr::decrypt(const unsigned char* in, size_t len, unsigned char* out)
{
    encrypt(in, len, out);
}

}  // namespace cppcrypto
