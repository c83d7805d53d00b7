// The real CPUID and XGETBV. Nothing else in the program touches the processor.

#include "cpu_probe.h"

#include <cpuid.h>

namespace {

cpuid_regs execute_real_cpuid(void*, uint32_t leaf, uint32_t subleaf)
{
    cpuid_regs regs{};
    __cpuid_count(leaf, subleaf, regs.eax, regs.ebx, regs.ecx, regs.edx);
    return regs;
}

// Inline assembly rather than the _xgetbv intrinsic, which would need -mxsave
// and so let the compiler assume XSAVE everywhere in this unit.
uint64_t execute_real_xgetbv(void*)
{
    uint32_t eax = 0;
    uint32_t edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0U));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}

}  // namespace

cpu_instructions real_cpu_instructions()
{
    return cpu_instructions{&execute_real_cpuid, &execute_real_xgetbv, nullptr};
}
