#pragma once

// A scripted processor for the probe: registers per (leaf, subleaf), the
// highest basic leaf that each successive leaf-0 CPUID answers, and a record of
// every instruction executed.

#include "cpu_probe.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct executed_instruction {
    bool is_xgetbv;
    std::uint32_t leaf;
    std::uint32_t subleaf;
};

struct fake_processor {
    // One answer per leaf-0 CPUID in order; the last one repeats.
    std::vector<std::uint32_t> max_basic_leaf_answers;
    std::map<std::pair<std::uint32_t, std::uint32_t>, cpuid_regs> leaves;
    std::uint64_t xcr0 = 0;
    std::vector<executed_instruction> executed;
};

// A processor answering `max_basic_leaf` at every leaf-0 CPUID, with leaf 1's
// ECX and, when given, leaf 7's EBX. The registers the probe does not read
// hold a real processor's values (a Coffee Lake's), so that a probe reading the
// wrong register sees bits set.
fake_processor make_fake_processor(std::uint32_t max_basic_leaf, std::uint32_t leaf1_ecx,
                                   std::optional<std::uint32_t> leaf7_ebx, std::uint64_t xcr0);

// The scripted processor of tests/data/scripted_processors.tsv named `name`;
// a name the fixture lacks, or a register it gives wrongly, ends the program
// with a message naming both.
fake_processor make_scripted_processor(const std::string& name);

cpu_instructions instructions_of(fake_processor& cpu);

int cpuid_count(const fake_processor& cpu, std::uint32_t leaf);
int xgetbv_count(const fake_processor& cpu);
