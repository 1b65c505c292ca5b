#pragma once

#include <cstddef>
#include <cstring>

namespace cppcrypto {

// Zeroes secrets in a way the optimiser may not drop: a plain memset before
// free or before the end of an object's life is a dead store to it.
inline void secure_wipe(void* p, size_t len)
{
    if (p == nullptr || len == 0)
        return;
    std::memset(p, 0, len);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace cppcrypto
