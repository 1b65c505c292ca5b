#include "cppcrypto/cpuinfo.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace cppcrypto {

namespace {

#if defined(__x86_64__) || defined(__i386__)
void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

// XCR0 through XGETBV; only valid once OSXSAVE is known to be set.
uint64_t read_xcr0()
{
    uint32_t lo = 0;
    uint32_t hi = 0;
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}
#endif

}  // namespace

cpu_info::cpu_info_impl::cpu_info_impl()
{
#if defined(__x86_64__) || defined(__i386__)
    uint32_t r[4] = {0, 0, 0, 0};
    cpuid(0, 0, r);
    const int highest = static_cast<int>(r[0]);
    if (highest > 0) {
        cpuid(1, 0, r);
        ecx1_ = r[2];
        edx1_ = r[3];
        if (highest >= 7) {
            cpuid(7, 0, r);
            ebx7_ = r[1];
            ecx7_ = r[2];
        }
    }
    cpuid(0x80000000u, 0, r);
    if (r[0] > 0x80000000u) {
        cpuid(0x80000001u, 0, r);
        ecx81_ = r[2];
        edx81_ = r[3];
    }
    // XMM (bit 1) and YMM (bit 2) state must both be enabled by the OS.
    if (ecx1_[27] && ecx1_[28])
        os_avx_ = (read_xcr0() & 0x6) == 0x6;
#endif
}

const cpu_info::cpu_info_impl cpu_info::impl_;

}  // namespace cppcrypto
