#include "cpu_probe.h"

#include <stdio.h>

namespace {

constexpr uint32_t leaf1_ecx_osxsave = 1U << 27;
constexpr uint32_t leaf1_ecx_avx = 1U << 28;
constexpr uint32_t leaf7_ebx_avx2 = 1U << 5;
constexpr uint32_t leaf7_ebx_avx512f = 1U << 16;

// XCR0: SSE (XMM) and AVX (upper YMM) state.
constexpr uint64_t xcr0_ymm_state = 0x6;
// XCR0: opmask, upper halves of ZMM0-15, ZMM16-31.
constexpr uint64_t xcr0_zmm_state = 0xE0;

bool has_bits(uint64_t value, uint64_t mask)
{
    return (value & mask) == mask;
}

}  // namespace

bool query_cpuid_leaf(const cpu_instructions& cpu, uint32_t leaf, uint32_t subleaf,
                      cpuid_regs& regs)
{
    // Asked afresh every time: nothing about the processor is cached.
    const uint32_t max_basic_leaf = cpu.execute_cpuid(cpu.context, 0, 0).eax;
    if (max_basic_leaf == 0 || max_basic_leaf < leaf) {
        return false;
    }
    regs = cpu.execute_cpuid(cpu.context, leaf, subleaf);
    return true;
}

uint32_t read_max_basic_leaf(const cpu_instructions& cpu)
{
    cpuid_regs leaf0{};
    if (!query_cpuid_leaf(cpu, 0, 0, leaf0)) {
        return 0;
    }
    return leaf0.eax;
}

uint64_t get_xcr0(const cpu_instructions& cpu)
{
    return cpu.execute_xgetbv(cpu.context);
}

probe_status probe_avx_support(const cpu_instructions& cpu, avx_support& support)
{
    support = avx_support{false, false, false};

    cpuid_regs leaf1{};
    if (!query_cpuid_leaf(cpu, 1, 0, leaf1)) {
        return basic_leaf_unavailable;
    }
    // XGETBV faults unless the OS has set OSXSAVE.
    if (!has_bits(leaf1.ecx, leaf1_ecx_osxsave | leaf1_ecx_avx)) {
        return probe_ok;
    }
    const uint64_t xcr0 = get_xcr0(cpu);
    if (!has_bits(xcr0, xcr0_ymm_state)) {
        return probe_ok;
    }
    support.avx = true;

    if (read_max_basic_leaf(cpu) < 7) {
        return probe_ok;
    }
    cpuid_regs leaf7{};
    if (!query_cpuid_leaf(cpu, 7, 0, leaf7)) {
        fputs("Warning: Could not get CPUID Leaf 7 information.\n", stdout);
        return probe_ok;
    }
    support.avx2 = has_bits(leaf7.ebx, leaf7_ebx_avx2);
    support.avx512f = has_bits(leaf7.ebx, leaf7_ebx_avx512f) && has_bits(xcr0, xcr0_zmm_state);
    return probe_ok;
}

probe_status probe_avx_support(avx_support& support)
{
    return probe_avx_support(real_cpu_instructions(), support);
}
