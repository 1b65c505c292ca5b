#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "cppcrypto/cpuinfo.h"

using cppcrypto::cpu_info;

namespace {

// The kernel's own reading of the feature bits, from the first "flags" line.
std::set<std::string> kernel_flags()
{
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::set<std::string> flags;
            std::string w;
            while (words >> w)
                flags.insert(w);
            return flags;
        }
    }
    return {};
}

}  // namespace

// Guards against a feature read from the wrong register or bit, which would
// bind a block function the processor cannot run (or never the fast one).
TEST(CpuInfo, AgreesWithTheKernel)
{
    const auto flags = kernel_flags();
    if (flags.empty())
        GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    const auto has = [&](const char* f) { return flags.count(f) == 1; };
    EXPECT_EQ(cpu_info::sse2(), has("sse2"));
    EXPECT_EQ(cpu_info::ssse3(), has("ssse3"));
    EXPECT_EQ(cpu_info::sse41(), has("sse4_1"));
    EXPECT_EQ(cpu_info::avx2(), has("avx2"));
    EXPECT_EQ(cpu_info::bmi2(), has("bmi2"));
    EXPECT_EQ(cpu_info::sha(), has("sha_ni"));
    // The kernel lists avx only when it saves the YMM state, which is what
    // the XGETBV check must find before an AVX2 routine is chosen.
    EXPECT_EQ(cpu_info::os_avx_enabled(), has("avx"));
    if (cpu_info::os_avx_enabled()) {
        EXPECT_TRUE(cpu_info::osxsave());
        EXPECT_TRUE(cpu_info::avx());
    }
}
