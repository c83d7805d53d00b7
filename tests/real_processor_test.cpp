// The real probe on this machine agrees with the kernel, which clears avx,
// avx2 and avx512f from its flags when the OS has not enabled their state.

#include "cpu_probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

TEST(real_processor, probe_agrees_with_proc_cpuinfo)
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    if (!cpuinfo) GTEST_SKIP() << "/proc/cpuinfo is not available here";
    std::set<std::string> flags;
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::string word;
            while (words >> word)
                flags.insert(word);
            break;
        }
    }
    if (flags.empty()) GTEST_SKIP() << "/proc/cpuinfo has no flags line";

    avx_support support{};
    ASSERT_EQ(probe_avx_support(support), probe_ok);
    EXPECT_EQ(support.avx, flags.count("avx") == 1);
    EXPECT_EQ(support.avx2, flags.count("avx2") == 1);
    EXPECT_EQ(support.avx512f, flags.count("avx512f") == 1);
}

}  // namespace
