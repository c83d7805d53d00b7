#include "check_report.h"

// C headers only: libstdc++'s would switch mingw-w64's stdio to its own
// printf, which adds tens of kilobytes to do what the C runtime already does.
#include <stdio.h>
#include <wchar.h>

#if defined(__MINGW32__) && __USE_MINGW_ANSI_STDIO
#error "mingw-w64's own printf is in use here: a C++ standard header came in"
#endif

namespace {

// One of the three flags of an avx_support.
using support_flag = bool avx_support::*;

struct verdict_row {
    verdict which;
    // The first row whose flag is set wins; the last row has none and always holds.
    support_flag required_flag;
    const wchar_t* title;
    report_severity severity;
    const wchar_t* conclusion;
};

// The whole of the program's judgement, tried from top to bottom. Its texts are
// also in tests/data/verdicts.tsv, which the tests compare them with; after
// changing one, take the Windows guide's pictures anew (scripts/update_gallery).
constexpr verdict_row verdict_table[] = {
    {avx512f_supported, &avx_support::avx512f, L"AVX512F Supported", severity_information,
     L"Full support for AVX512F instructions was detected.\n\n"
     L"Applications optimized for AVX512F, AVX2, or AVX should run correctly."},
    // No full stop at the end: the text as it has always been shown, on purpose.
    {avx2_only, &avx_support::avx2, L"AVX2 Supported (Only)", severity_information,
     L"Full support for AVX2 instructions was detected.\n\n"
     L"Applications optimized for AVX2 or AVX should run correctly"},
    {avx_only, &avx_support::avx, L"AVX Supported (Only)", severity_information,
     L"Full support for AVX instructions was detected.\n\n"
     L"AVX2 and AVX512F support were not detected. Applications requiring these higher "
     L"instruction sets may not run correctly."},
    {avx_not_supported, nullptr, L"AVX Not Supported", severity_error,
     L"AVX instruction support (CPU and OS) was not detected.\n\n"
     L"Applications requiring AVX or higher will likely not run correctly."},
};

// The table lists the verdicts in their enum's order, so a verdict indexes its row.
constexpr bool rows_in_verdict_order()
{
    for (size_t index = 0; index < sizeof(verdict_table) / sizeof(verdict_table[0]); ++index) {
        if (static_cast<size_t>(verdict_table[index].which) != index) {
            return false;
        }
    }
    return true;
}
static_assert(rows_in_verdict_order(), "verdict_table must list the verdicts in their order");

// The dialog's summary, also in tests/data/dialog.tsv (changing it means new
// pictures too): each "%ls" is a Yes or No word.
constexpr const wchar_t* summary_format =
    L"AVX Supported (CPU+OS): %ls\nAVX2 Supported (CPU+OS): %ls\n"
    L"AVX512F Supported (CPU+OS): %ls";

constexpr const wchar_t* wide_yes_no_word(bool flag)
{
    return flag ? L"Yes" : L"No";
}

// Each text is copied into a fixed buffer of check_report, which must hold it
// whole with its terminator: one that does not fit would be cut when shown,
// and Windows' C runtime leaves a string that swprintf cut without its
// terminator. So such a text fails the build. (wcslen is not constexpr.)
constexpr size_t text_length(const wchar_t* text)
{
    size_t length = 0;
    while (text[length] != L'\0') {
        ++length;
    }
    return length;
}

constexpr size_t verdict_count = sizeof(verdict_table) / sizeof(verdict_table[0]);

// One of a verdict_row's texts: its title or its conclusion.
using verdict_text = const wchar_t* verdict_row::*;

// The first row whose TEXT does not fit a buffer of CAPACITY, or
// verdict_count when every row's does.
constexpr size_t first_row_not_fitting(verdict_text text, size_t capacity)
{
    size_t index = 0;
    while (index < verdict_count && text_length(verdict_table[index].*text) < capacity) {
        ++index;
    }
    return index;
}
static_assert(first_row_not_fitting(&verdict_row::title, title_capacity) == verdict_count,
              "a verdict's title does not fit check_report::title");
static_assert(first_row_not_fitting(&verdict_row::conclusion, conclusion_capacity) == verdict_count,
              "a verdict's conclusion does not fit check_report::conclusion");

// The summary at its longest, each "%ls" the longer word; a conversion of
// another kind cannot be measured here, and counts as too long.
constexpr size_t longest_summary_length()
{
    const size_t yes = text_length(wide_yes_no_word(true));
    const size_t no = text_length(wide_yes_no_word(false));
    size_t length = 0;
    for (const wchar_t* at = summary_format; *at != L'\0'; ++at) {
        if (*at != L'%') {
            ++length;
        } else if (at[1] == L'l' && at[2] == L's') {
            length += yes > no ? yes : no;
            at += 2;
        } else {
            return static_cast<size_t>(-1);
        }
    }
    return length;
}
static_assert(longest_summary_length() < summary_capacity,
              "the summary at its longest does not fit check_report::summary");

}  // namespace

template <>
const char* yes_no_word<char>(bool flag)
{
    return flag ? "Yes" : "No";
}

template <>
const wchar_t* yes_no_word<wchar_t>(bool flag)
{
    return wide_yes_no_word(flag);
}

verdict choose_verdict(const avx_support& support)
{
    // A loop, not std::find_if: <algorithm> is one of the C++ headers kept out above.
    for (const verdict_row& row : verdict_table) {
        // cppcheck-suppress useStlAlgorithm
        if (row.required_flag == nullptr || support.*row.required_flag) {
            return row.which;
        }
    }
    return avx_not_supported;
}

check_report build_check_report(const avx_support& support)
{
    const verdict_row& row = verdict_table[choose_verdict(support)];
    check_report report{};
    swprintf(report.summary, summary_capacity, summary_format, yes_no_word<wchar_t>(support.avx),
             yes_no_word<wchar_t>(support.avx2), yes_no_word<wchar_t>(support.avx512f));
    // The paragraph as an argument, never as the format: a "%" in it is printed,
    // not read as a conversion.
    swprintf(report.conclusion, conclusion_capacity, L"%ls", row.conclusion);
    wcsncpy(report.title, row.title, title_capacity - 1);
    report.severity = row.severity;
    return report;
}

// The lines are also in tests/data/console.tsv, which the tests fill in.
void print_console_summary(const avx_support& support, const wchar_t* title)
{
    printf("--- Quillfen Summary ---\n");
    printf("Full AVX Support (CPU+OS): %s\n", yes_no_word<char>(support.avx));
    printf("Full AVX2 Support (CPU+OS): %s\n", yes_no_word<char>(support.avx2));
    printf("Full AVX512F Support (CPU+OS): %s\n", yes_no_word<char>(support.avx512f));
    printf("Conclusion: %ls\n", title);
}
