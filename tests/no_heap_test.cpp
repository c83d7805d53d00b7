// Probing and building the report take nothing from the heap. Every allocation
// in this program passes through the counting malloc below (glibc's own
// allocator does the work), so a hidden one in the standard library counts too.
//
// What it proves, exactly: the probe and the report, compiled for Linux with
// the project's flags, call no allocator, directly or through libstdc++, for
// this machine and every verdict. It does not watch quillfen.exe, which runs on
// msvcrt with mingw-w64's libstdc++; what carries over is the code's own
// choice: no new, no container, no library call that allocates.

#include "check_report.h"
#include "cpu_probe.h"

#include <gtest/gtest.h>

#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {
int allocation_count = 0;
}

extern "C" void* malloc(std::size_t size)
{
    ++allocation_count;
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size)
{
    ++allocation_count;
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, std::size_t size)
{
    ++allocation_count;
    return __libc_realloc(block, size);
}

namespace {

TEST(no_heap, probing_and_building_every_report)
{
    delete new int(1);
    ASSERT_GT(allocation_count, 0) << "the counting malloc is not in use";

    allocation_count = 0;
    avx_support support{};
    ASSERT_EQ(probe_avx_support(support), probe_ok);
    for (const avx_support flags :
         {avx_support{true, true, true}, avx_support{true, true, false},
          avx_support{true, false, false}, avx_support{false, false, false}, support}) {
        const check_report report = build_check_report(flags);
        ASSERT_NE(report.title[0], L'\0');
    }
    EXPECT_EQ(allocation_count, 0);
}

}  // namespace
