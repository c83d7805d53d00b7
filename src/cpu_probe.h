#pragma once

#include <stdint.h>

// The registers CPUID returns.
struct cpuid_regs {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

// The probe's only contact with the processor: CPUID for a leaf and subleaf,
// and XGETBV with ECX = 0. Tests stand a fake processor in through `context`.
struct cpu_instructions {
    cpuid_regs (*execute_cpuid)(void* context, uint32_t leaf, uint32_t subleaf);
    uint64_t (*execute_xgetbv)(void* context);
    void* context;
};

// The instructions of the processor this program runs on.
cpu_instructions real_cpu_instructions();

// Each flag is true only when the processor implements the instruction set and
// the operating system has enabled the register state it uses.
struct avx_support {
    bool avx;
    bool avx2;
    bool avx512f;
};

enum probe_status : uint8_t {
    probe_ok,
    // CPUID leaf 1 cannot be asked; the flags are all false and mean nothing.
    basic_leaf_unavailable,
};

// CPUID guarded by a fresh read of the highest basic leaf: false, with `regs`
// untouched, when that leaf is 0 or below `leaf`.
bool query_cpuid_leaf(const cpu_instructions& cpu, uint32_t leaf, uint32_t subleaf,
                      cpuid_regs& regs);

// The highest basic leaf, or 0 when even leaf 0 is refused.
uint32_t read_max_basic_leaf(const cpu_instructions& cpu);

// XCR0; faults unless leaf 1 reports OSXSAVE.
uint64_t get_xcr0(const cpu_instructions& cpu);

probe_status probe_avx_support(const cpu_instructions& cpu, avx_support& support);
probe_status probe_avx_support(avx_support& support);
