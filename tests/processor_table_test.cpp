// Every row of the table of real processors' CPUID answers (the format is in
// the header of tests/data/processors.tsv), through the fake processor: the
// verdict's title, and that a register marked "-" is never read. A row that
// does not follow the format is rejected with its column and value
// (tests/data/malformed_processors.tsv).

#include "check_report.h"
#include "cpu_probe.h"
#include "fake_processor.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

enum column { name, max_basic_leaf, leaf1_ecx, leaf7_ebx, xcr0, verdict_title, source, columns };
const char* const column_names[] = {"name", "max_basic_leaf", "leaf1_ecx", "leaf7_ebx",
                                    "xcr0", "verdict",        "source"};
constexpr std::uint32_t leaf1_ecx_osxsave = 1U << 27;

struct parsed_row {
    std::uint32_t max_basic_leaf;
    std::uint32_t leaf1_ecx;
    std::optional<std::uint32_t> leaf7_ebx;  // none: "-", never to be asked
    std::optional<std::uint64_t> xcr0;       // none: "-", never to be read
};

// Where a row breaks the format, as "column NAME, value "VALUE": why".
std::string at(column c, const std::string& value, const std::string& why)
{
    return std::string("column ") + column_names[c] + ", value \"" + value + "\": " + why;
}

// The row as registers, or what breaks the format.
std::optional<parsed_row> parse_row(const std::vector<std::string>& fields, std::string& problem)
{
    if (fields.size() != columns) {
        problem = "expected " + std::to_string(columns) + " tab-separated columns, found " +
                  std::to_string(fields.size());
        return std::nullopt;
    }
    for (const column c : {name, verdict_title, source}) {
        if (fields[c].empty()) {
            problem = at(c, "", "empty");
            return std::nullopt;
        }
    }
    parsed_row row{};
    std::string why;
    const auto number = [&](column c, unsigned bits) -> std::optional<std::uint64_t> {
        const auto value = parse_register(fields[c], bits, why);
        if (!value) problem = at(c, fields[c], why);
        return value;
    };
    const auto max_leaf = number(max_basic_leaf, 32);
    if (!max_leaf) return std::nullopt;
    const auto ecx = number(leaf1_ecx, 32);
    if (!ecx) return std::nullopt;
    row.max_basic_leaf = static_cast<std::uint32_t>(*max_leaf);
    row.leaf1_ecx = static_cast<std::uint32_t>(*ecx);
    if (fields[leaf7_ebx] != "-") {
        const auto ebx = number(leaf7_ebx, 32);
        if (!ebx) return std::nullopt;
        row.leaf7_ebx = static_cast<std::uint32_t>(*ebx);
    }
    if (fields[xcr0] != "-") {
        if ((row.leaf1_ecx & leaf1_ecx_osxsave) == 0) {
            problem = at(xcr0, fields[xcr0],
                         "never read: the row's OSXSAVE (leaf1_ecx bit 27) is clear, so XGETBV "
                         "cannot run; write -");
            return std::nullopt;
        }
        row.xcr0 = number(xcr0, 64);
        if (!row.xcr0) return std::nullopt;
    }
    return row;
}

// Empty when the probe agrees with the row; otherwise each disagreement,
// naming which side is the probe's and which the row's.
std::string check_row(const std::vector<std::string>& fields, const parsed_row& row)
{
    fake_processor cpu =
        make_fake_processor(row.max_basic_leaf, row.leaf1_ecx, row.leaf7_ebx, row.xcr0.value_or(0));
    avx_support support{};
    if (probe_avx_support(instructions_of(cpu), support) != probe_ok) {
        return "the probe found CPUID leaf 1 unavailable";
    }
    std::vector<std::string> problems;
    const std::string title = narrow(build_check_report(support).title);
    if (title != fields[verdict_title]) {
        problems.push_back(at(verdict_title, fields[verdict_title],
                              "the probe gives \"" + title + "\" for the row's registers"));
    }
    // Each register a row may mark "-": given it must be read, marked it must not.
    struct register_read {
        column which;
        bool given;
        bool read;
        const char* read_though_marked;
        const char* given_but_unread;
    };
    const register_read registers[] = {
        {leaf7_ebx, row.leaf7_ebx.has_value(), cpuid_count(cpu, 7) != 0,
         "the probe asked leaf 7, which the row says it never asks",
         "the probe never asked leaf 7 on this row; write -"},
        {xcr0, row.xcr0.has_value(), xgetbv_count(cpu) != 0,
         "the probe executed XGETBV, which the row says it never executes",
         "the probe never executed XGETBV on this row; write -"},
    };
    for (const register_read& r : registers) {
        if (!r.given && r.read) problems.push_back(at(r.which, "-", r.read_though_marked));
        if (r.given && !r.read)
            problems.push_back(at(r.which, fields[r.which], r.given_but_unread));
    }
    std::string joined;
    for (const std::string& problem : problems)
        joined += (joined.empty() ? "" : "; ") + problem;
    return joined;
}

// What is wrong with a row, or "".
std::string problem_of(const std::vector<std::string>& fields)
{
    std::string problem;
    const std::optional<parsed_row> row = parse_row(fields, problem);
    return row ? check_row(fields, *row) : problem;
}

// A test's name for a row: its line and name, in letters, digits and underscores.
std::string row_name(const testing::TestParamInfo<fixture_row>& info)
{
    std::string name =
        info.param.where.substr(info.param.where.rfind(' ') + 1) + "_" + info.param.fields.front();
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

class processor_row : public testing::TestWithParam<fixture_row> {};

TEST_P(processor_row, gives_its_verdict_and_reads_what_it_gives)
{
    EXPECT_EQ(problem_of(GetParam().fields), "") << GetParam().where;
}

INSTANTIATE_TEST_SUITE_P(processors, processor_row,
                         testing::ValuesIn(read_data("processors.tsv", processors_columns).rows),
                         row_name);

// Each row of malformed_processors.tsv ends with what the check must say of
// the rest of it.
class malformed_row : public testing::TestWithParam<fixture_row> {};

TEST_P(malformed_row, is_rejected_with_its_column_and_value)
{
    std::vector<std::string> fields = GetParam().fields;
    const std::string rejection = fields.back();
    fields.pop_back();
    EXPECT_EQ(problem_of(fields), rejection) << GetParam().where;
}

INSTANTIATE_TEST_SUITE_P(malformed, malformed_row,
                         // Its rows break the format, the number of columns among others.
                         testing::ValuesIn(read_data("malformed_processors.tsv", 0).rows),
                         row_name);

}  // namespace
