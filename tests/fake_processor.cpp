#include "fake_processor.h"
#include "fixtures.h"

#include <algorithm>

namespace {

cpuid_regs execute_fake_cpuid(void* context, std::uint32_t leaf, std::uint32_t subleaf)
{
    auto& cpu = *static_cast<fake_processor*>(context);
    cpu.executed.push_back({false, leaf, subleaf});
    cpuid_regs regs{0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF};
    const auto found = cpu.leaves.find({leaf, subleaf});
    if (found != cpu.leaves.end()) {
        regs = found->second;
    }
    if (leaf == 0) {
        const auto leaf0_count = static_cast<std::size_t>(cpuid_count(cpu, 0));
        const auto& answers = cpu.max_basic_leaf_answers;
        regs.eax = answers.empty() ? 0 : answers[std::min(leaf0_count, answers.size()) - 1];
    }
    return regs;
}

std::uint64_t execute_fake_xgetbv(void* context)
{
    auto& cpu = *static_cast<fake_processor*>(context);
    cpu.executed.push_back({true, 0, 0});
    return cpu.xcr0;
}

}  // namespace

fake_processor make_fake_processor(std::uint32_t max_basic_leaf, std::uint32_t leaf1_ecx,
                                   std::optional<std::uint32_t> leaf7_ebx, std::uint64_t xcr0)
{
    fake_processor cpu;
    cpu.max_basic_leaf_answers = {max_basic_leaf};
    cpu.leaves[{0, 0}] = {max_basic_leaf, 0x756E6547, 0x6C65746E, 0x49656E69};
    cpu.leaves[{1, 0}] = {0x000906EA, 0x00100800, leaf1_ecx, 0xBFEBFBFF};
    if (leaf7_ebx) {
        cpu.leaves[{7, 0}] = {0, *leaf7_ebx, 0x0000000C, 0xBC000400};
    }
    cpu.xcr0 = xcr0;
    return cpu;
}

fake_processor make_scripted_processor(const std::string& name)
{
    const fixture_row row =
        find_row(read_data("scripted_processors.tsv", scripted_processors_columns), name);
    const auto value = [&row](std::size_t column, const char* column_name, unsigned bits) {
        std::string problem;
        const std::optional<std::uint64_t> parsed =
            parse_register(row.fields[column], bits, problem);
        if (!parsed) {
            fixture_failure(row.where + ": column " + column_name + ", value \"" +
                            row.fields[column] + "\": " + problem);
        }
        return *parsed;
    };
    std::optional<std::uint32_t> leaf7_ebx;
    if (row.fields[3] != "-") leaf7_ebx = static_cast<std::uint32_t>(value(3, "leaf7_ebx", 32));
    return make_fake_processor(static_cast<std::uint32_t>(value(1, "max_basic_leaf", 32)),
                               static_cast<std::uint32_t>(value(2, "leaf1_ecx", 32)), leaf7_ebx,
                               value(4, "xcr0", 64));
}

cpu_instructions instructions_of(fake_processor& cpu)
{
    return cpu_instructions{&execute_fake_cpuid, &execute_fake_xgetbv, &cpu};
}

int cpuid_count(const fake_processor& cpu, std::uint32_t leaf)
{
    return static_cast<int>(std::count_if(
        cpu.executed.begin(), cpu.executed.end(),
        [leaf](const executed_instruction& i) { return !i.is_xgetbv && i.leaf == leaf; }));
}

int xgetbv_count(const fake_processor& cpu)
{
    return static_cast<int>(
        std::count_if(cpu.executed.begin(), cpu.executed.end(),
                      [](const executed_instruction& i) { return i.is_xgetbv; }));
}
