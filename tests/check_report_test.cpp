#include "check_report.h"
#include "test_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <string>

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
    avx_support support;
    verdict expected_verdict;
    report_severity severity;
    const wchar_t* title;
    const wchar_t* summary;
    const wchar_t* conclusion;
    const char* console_fixture;
};

// One row per case: kept as a table.
// clang-format off
const report_case report_cases[] = {
    {{true, true, true}, avx512f_supported, severity_information, L"AVX512F Supported",
     L"AVX Supported (CPU+OS): Yes\nAVX2 Supported (CPU+OS): Yes\nAVX512F Supported (CPU+OS): Yes",
     L"Full support for AVX512F instructions was detected.\n\nApplications optimized for AVX512F, "
     L"AVX2, or AVX should run correctly.",
     "avx512f_supported.txt"},
    {{true, true, false}, avx2_only, severity_information, L"AVX2 Supported (Only)",
     L"AVX Supported (CPU+OS): Yes\nAVX2 Supported (CPU+OS): Yes\nAVX512F Supported (CPU+OS): No",
     // No full stop at the end: this is the text as the program has always shown it.
     L"Full support for AVX2 instructions was detected.\n\nApplications optimized for AVX2 or AVX "
     L"should run correctly",
     "avx2_only.txt"},
    {{true, false, false}, avx_only, severity_information, L"AVX Supported (Only)",
     L"AVX Supported (CPU+OS): Yes\nAVX2 Supported (CPU+OS): No\nAVX512F Supported (CPU+OS): No",
     L"Full support for AVX instructions was detected.\n\nAVX2 and AVX512F support were not "
     L"detected. Applications requiring these higher instruction sets may not run correctly.",
     "avx_only.txt"},
    {{false, false, false}, avx_not_supported, severity_error, L"AVX Not Supported",
     L"AVX Supported (CPU+OS): No\nAVX2 Supported (CPU+OS): No\nAVX512F Supported (CPU+OS): No",
     L"AVX instruction support (CPU and OS) was not detected.\n\nApplications requiring AVX or "
     L"higher will likely not run correctly.",
     "avx_not_supported.txt"},
};
// clang-format on

void PrintTo(const report_case& c, std::ostream* out)
{
    *out << c.console_fixture;
}

class report_for_verdict : public testing::TestWithParam<report_case> {};

TEST_P(report_for_verdict, has_every_text_byte_for_byte)
{
    const report_case& c = GetParam();
    EXPECT_EQ(choose_verdict(c.support), c.expected_verdict);
    const check_report report = build_check_report(c.support);
    EXPECT_EQ(report.severity, c.severity);
    EXPECT_EQ(std::wstring(report.title), c.title);
    EXPECT_EQ(std::wstring(report.summary), c.summary);
    EXPECT_EQ(std::wstring(report.conclusion), c.conclusion);
    const std::string fixture =
        read_file(std::string(QUILLFEN_TEST_DATA_DIR "/console/") + c.console_fixture);
    ASSERT_FALSE(fixture.empty()) << "cannot read " << c.console_fixture;
    EXPECT_EQ(console_lines_for(c.support), fixture);
}

INSTANTIATE_TEST_SUITE_P(table, report_for_verdict, testing::ValuesIn(report_cases),
                         [](const testing::TestParamInfo<report_case>& param_info) {
                             std::string name = param_info.param.console_fixture;
                             return name.substr(0, name.find('.'));
                         });

TEST(report, avx512f_without_avx2_still_names_avx2_in_the_conclusion)
{
    const avx_support support{true, false, true};
    EXPECT_EQ(choose_verdict(support), avx512f_supported);
    const check_report report = build_check_report(support);
    EXPECT_EQ(std::wstring(report.title), L"AVX512F Supported");
    EXPECT_EQ(std::wstring(report.summary),
              L"AVX Supported (CPU+OS): Yes\nAVX2 Supported (CPU+OS): No\n"
              L"AVX512F Supported (CPU+OS): Yes");
    EXPECT_NE(std::wstring(report.conclusion).find(L"AVX2"), std::wstring::npos);
    EXPECT_EQ(console_lines_for(support), "--- Quillfen Summary ---\n"
                                          "Full AVX Support (CPU+OS): Yes\n"
                                          "Full AVX2 Support (CPU+OS): No\n"
                                          "Full AVX512F Support (CPU+OS): Yes\n"
                                          "Conclusion: AVX512F Supported\n");
}

TEST(report, longest_texts_fit_their_buffers_whole)
{
    const check_report all = build_check_report({true, true, true});
    EXPECT_EQ(std::wcslen(all.summary), 88U);
    const check_report none = build_check_report({true, false, false});
    EXPECT_EQ(std::wcslen(none.conclusion), 168U);
    const check_report avx2 = build_check_report({true, true, false});
    EXPECT_EQ(std::wcslen(avx2.title), 21U);
}

}  // namespace
