#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include "cppcrypto/wipe.h"

namespace cppcrypto {

// Heap array of N elements of T aligned to A bytes, for the vector routines
// that load the chaining words with aligned instructions.
template <typename T, size_t N, size_t A>
class aligned_pod_array {
public:
    static_assert(A != 0 && (A & (A - 1)) == 0, "alignment must be a power of two");
    static_assert(A >= alignof(T), "alignment below the element's own");

    aligned_pod_array()
    {
        // aligned_alloc wants a size that is a multiple of the alignment.
        constexpr size_t bytes = (N * sizeof(T) + A - 1) / A * A;
        t = static_cast<T*>(std::aligned_alloc(A, bytes));
        if (t == nullptr)
            throw std::bad_alloc();
    }
    ~aligned_pod_array()
    {
        secure_wipe(t, N * sizeof(T));
        std::free(t);
    }
    aligned_pod_array(const aligned_pod_array&) = delete;
    aligned_pod_array& operator=(const aligned_pod_array&) = delete;
    aligned_pod_array(aligned_pod_array&&) = delete;
    aligned_pod_array& operator=(aligned_pod_array&&) = delete;

    operator T*() { return t; }
    operator const T*() const { return t; }
    T* get() { return t; }
    const T* get() const { return t; }
    static constexpr size_t size() { return N; }
    static constexpr size_t bytes() { return N * sizeof(T); }

private:
    T* t = nullptr;
};

}  // namespace cppcrypto
