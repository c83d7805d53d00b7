// Every text the report holds and the console summary writes, byte for byte,
// against the fixtures in tests/data (verdicts.tsv, dialog.tsv, console.tsv
// and boxes.tsv), which the live tests read too.

#include "check_report.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string console_lines_for(const avx_support& support)
{
    const check_report report = build_check_report(support);
    testing::internal::CaptureStdout();
    print_console_summary(support, report.title);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

struct report_case {
    const char* name;
    avx_support support;
    verdict expected_verdict;
    // The verdict's row in verdicts.tsv.
    const char* verdict_name;
};

// One row per machine: kept as a table.
// clang-format off
const report_case report_cases[] = {
    {"avx512f_supported",    {true,  true,  true},  avx512f_supported, "avx512f_supported"},
    // AVX-512F wins without AVX2: the AVX2 lines say No, the conclusion still names AVX2.
    {"avx512f_without_avx2", {true,  false, true},  avx512f_supported, "avx512f_supported"},
    {"avx2_only",            {true,  true,  false}, avx2_only,         "avx2_only"},
    {"avx_only",             {true,  false, false}, avx_only,          "avx_only"},
    {"avx_not_supported",    {false, false, false}, avx_not_supported, "avx_not_supported"},
};
// clang-format on

void PrintTo(const report_case& c, std::ostream* out)
{
    *out << c.name;
}

class report_for_machine : public testing::TestWithParam<report_case> {};

TEST_P(report_for_machine, has_every_text_byte_for_byte)
{
    const report_case& c = GetParam();
    const fixture_row texts = find_row(read_data("verdicts.tsv", verdicts_columns), c.verdict_name);
    const fixture_text dialog = text_at(read_data("dialog.tsv", texts_columns), "summary");
    const fixture_text console = text_at(read_data("console.tsv", texts_columns), "summary");
    const auto words =
        summary_values(c.support.avx, c.support.avx2, c.support.avx512f, texts.fields[1]);

    EXPECT_EQ(choose_verdict(c.support), c.expected_verdict);
    const check_report report = build_check_report(c.support);
    EXPECT_EQ(std::wstring(report.title), widen(texts.fields[1])) << "the title, " << texts.where;
    EXPECT_EQ(report.severity, texts.fields[2] == "error" ? severity_error : severity_information)
        << "the icon, " << texts.where;
    EXPECT_EQ(std::wstring(report.conclusion), widen(texts.fields[3]))
        << "the conclusion, " << texts.where;
    EXPECT_EQ(std::wstring(report.summary), widen(fill(dialog.text, words)))
        << "the dialog's summary, " << dialog.where;
    EXPECT_EQ(console_lines_for(c.support), fill(console.text, words))
        << "the console summary, " << console.where;
}

INSTANTIATE_TEST_SUITE_P(table, report_for_machine, testing::ValuesIn(report_cases),
                         [](const testing::TestParamInfo<report_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
