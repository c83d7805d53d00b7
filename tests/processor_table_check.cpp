// Checks every row of a table of real processors' CPUID answers (the format of
// data/processors.tsv) through the fake processor: the verdict's title, and
// that a register marked "-" is never read. Usage: processor_table_check TABLE

#include "check_report.h"
#include "cpu_probe.h"
#include "fake_processor.h"
#include "test_text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split_tabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) {
        fields.push_back(field);
    }
    return fields;
}

std::optional<std::uint64_t> parse_number(const std::string& text)
{
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0') return std::nullopt;
    return value;
}

// Empty when the row agrees; otherwise what disagrees.
std::string check_row(const std::vector<std::string>& fields)
{
    if (fields.size() < 6) return "expected at least 6 tab-separated columns";
    const bool leaf7_forbidden = fields[3] == "-";
    const bool xgetbv_forbidden = fields[4] == "-";
    const auto max_leaf = parse_number(fields[1]);
    const auto leaf1_ecx = parse_number(fields[2]);
    const auto leaf7_ebx =
        leaf7_forbidden ? std::optional<std::uint64_t>(0) : parse_number(fields[3]);
    const auto xcr0 = xgetbv_forbidden ? std::optional<std::uint64_t>(0) : parse_number(fields[4]);
    if (!max_leaf || !leaf1_ecx || !leaf7_ebx || !xcr0) return "a register value is not a number";

    std::optional<std::uint32_t> leaf7;
    if (!leaf7_forbidden) leaf7 = static_cast<std::uint32_t>(*leaf7_ebx);
    fake_processor cpu = make_fake_processor(static_cast<std::uint32_t>(*max_leaf),
                                             static_cast<std::uint32_t>(*leaf1_ecx), leaf7, *xcr0);
    avx_support support{};
    if (probe_avx_support(instructions_of(cpu), support) != probe_ok) {
        return "the probe found CPUID leaf 1 unavailable";
    }
    std::vector<std::string> problems;
    const std::string title = narrow(build_check_report(support).title);
    if (title != fields[5])
        problems.push_back("verdict \"" + title + "\", table says \"" + fields[5] + "\"");
    if (leaf7_forbidden && cpuid_count(cpu, 7) != 0) problems.push_back("CPUID leaf 7 was asked");
    if (xgetbv_forbidden && xgetbv_count(cpu) != 0) problems.push_back("XGETBV was executed");
    std::string joined;
    for (const std::string& problem : problems)
        joined += (joined.empty() ? "" : "; ") + problem;
    return joined;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: processor_table_check TABLE\n";
        return 2;
    }
    std::ifstream table(argv[1]);
    if (!table) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 2;
    }
    int passed = 0;
    int failed = 0;
    std::string line;
    while (std::getline(table, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> fields = split_tabs(line);
        const std::string problems = check_row(fields);
        if (problems.empty()) {
            ++passed;
            std::cout << "ok    " << fields[0] << "\n";
        } else {
            ++failed;
            std::cout << "FAIL  " << fields[0] << ": " << problems << "\n";
        }
    }
    if (passed + failed == 0) {
        std::cout << "FAIL  the table has no rows\n";
    }
    std::cout << passed << " passed, " << failed << " failed\n";
    return (failed == 0 && passed > 0) ? 0 : 1;
}
