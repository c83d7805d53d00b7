// The console program's run, on scripted processors and with the arguments a
// script may give it: the summary on standard output and exit status 0, or,
// without CPUID leaf 1, the text of that failure's box on standard error and
// 1; the help and 0, or one line on standard error and 2 for an argument it
// does not know, the processor left unasked either way. The texts come from
// tests/data.

#include "fake_processor.h"
#include "fixtures.h"
#include "run_console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

enum expected_output {
    summary,    // the processor's summary lines, status 0
    cpu_error,  // the "CPU Check Error" box's text on standard error, status 1
    help,       // the help, status 0
    unknown,    // the unknown-argument line naming `shown`, status 2
};

struct console_case {
    const char* name;
    const char* processor;
    std::vector<const char*> arguments;
    expected_output expected;
    // How the unknown-argument line shows the argument.
    const char* shown;
};

void PrintTo(const console_case& tested, std::ostream* out)
{
    *out << tested.name;
}

// clang-format off
const console_case console_cases[] = {
    {"avx512f_supported", "avx512f_supported", {}, summary, ""},
    {"avx_not_supported", "avx_not_supported", {}, summary, ""},
    {"leaf1_unavailable", "leaf1_unavailable", {}, cpu_error, ""},
    {"slash_question_mark", "avx512f_supported", {"/?"}, help, ""},
    {"dash_h", "avx512f_supported", {"-h"}, help, ""},
    {"dash_dash_help", "avx512f_supported", {"--help"}, help, ""},
    {"help_twice", "avx512f_supported", {"-h", "/?"}, help, ""},
    // Help needs no processor: a machine whose check fails still shows it.
    {"help_without_leaf1", "leaf1_unavailable", {"--help"}, help, ""},
    {"capital_h", "avx512f_supported", {"/H"}, unknown, "/H"},
    {"dash_question_mark", "avx512f_supported", {"-?"}, unknown, "-?"},
    {"a_word", "avx512f_supported", {"--verbose"}, unknown, "--verbose"},
    {"empty", "avx512f_supported", {""}, unknown, ""},
    {"after_help", "avx512f_supported", {"/?", "/quiet"}, unknown, "/quiet"},
    {"before_help", "avx512f_supported", {"quiet", "/?"}, unknown, "quiet"},
    {"the_first_of_two", "avx512f_supported", {"-x", "-y"}, unknown, "-x"},
    {"control_characters", "avx512f_supported", {"a\nb\tc\x1b[2J"}, unknown, "a?b?c?[2J"},
    {"non_ascii_kept", "avx512f_supported", {"caf\xc3\xa9"}, unknown, "caf\xc3\xa9"},
    {"leaf1_unavailable_with_a_typo", "leaf1_unavailable", {"/v"}, unknown, "/v"},
};
// clang-format on

class console_run : public testing::TestWithParam<console_case> {};

TEST_P(console_run, writes_what_its_arguments_and_processor_ask_for)
{
    const console_case& tested = GetParam();
    const fixture console = read_data("console.tsv", texts_columns);
    std::string out;
    std::string err;
    int status = 0;
    std::string where;
    switch (tested.expected) {
    case summary:
        out = scripted_console_summary(tested.processor);
        where = "tests/data/console.tsv, summary";
        break;
    case cpu_error: {
        const fixture_row box =
            find_row(read_data("boxes.tsv", boxes_columns), "leaf1_unavailable");
        err = box.fields[3] + "\n";
        status = 1;
        where = box.where;
        break;
    }
    case help: {
        const fixture_text text = text_at(console, "help");
        out = text.text;
        where = text.where;
        break;
    }
    case unknown: {
        const fixture_text text = text_at(console, "unknown_argument");
        err = fill(text.text, {{"argument", tested.shown}});
        status = 2;
        where = text.where;
        break;
    }
    }
    fake_processor cpu = make_scripted_processor(tested.processor);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_console(instructions_of(cpu), static_cast<int>(tested.arguments.size()),
                          tested.arguments.data()),
              status);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), err) << where;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), out) << where;
    if (tested.expected == help || tested.expected == unknown) {
        EXPECT_TRUE(cpu.executed.empty()) << "the processor was asked";
    }
}

INSTANTIATE_TEST_SUITE_P(cases, console_run, testing::ValuesIn(console_cases),
                         [](const testing::TestParamInfo<console_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
