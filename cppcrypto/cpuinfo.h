#pragma once

#include <bitset>
#include <cstdint>

namespace cppcrypto {

// Processor features read once from CPUID before main() runs; the hash
// objects consult it when they choose their block function.
class cpu_info {
public:
    cpu_info() = delete;

    static bool sse2() { return impl_.edx1_[26]; }
    static bool ssse3() { return impl_.ecx1_[9]; }
    static bool sse41() { return impl_.ecx1_[19]; }
    static bool osxsave() { return impl_.ecx1_[27]; }
    static bool avx() { return impl_.ecx1_[28]; }
    static bool avx2() { return impl_.ebx7_[5]; }
    static bool bmi2() { return impl_.ebx7_[8]; }
    static bool sha() { return impl_.ebx7_[29]; }
    // The CPUID bits say what the processor can do; the YMM registers are
    // usable only when the operating system saves them (OSXSAVE, then XCR0
    // bits 1 and 2). An AVX routine is chosen only when this holds too.
    static bool os_avx_enabled() { return impl_.os_avx_; }

    class cpu_info_impl {
    public:
        cpu_info_impl();

        std::bitset<32> ecx1_;
        std::bitset<32> edx1_;
        std::bitset<32> ebx7_;
        std::bitset<32> ecx7_;
        std::bitset<32> ecx81_;
        std::bitset<32> edx81_;
        bool os_avx_ = false;
    };

private:
    static const cpu_info_impl impl_;
};

}  // namespace cppcrypto
