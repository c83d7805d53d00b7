// The console program's run, on scripted processors: the summary on standard
// output and exit status 0, or, without CPUID leaf 1, the text of that
// failure's box on standard error and 1. The texts come from tests/data.

#include "fake_processor.h"
#include "fixtures.h"
#include "run_console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

class console_run : public testing::TestWithParam<const char*> {};

TEST_P(console_run, writes_the_summary_or_the_error_line)
{
    const fixture_row processor =
        find_row(read_data("scripted_processors.tsv", scripted_processors_columns), GetParam());
    std::string out;
    std::string err;
    int status = 0;
    if (processor.fields[5] == "-") {
        const fixture_row box =
            find_row(read_data("boxes.tsv", boxes_columns), "leaf1_unavailable");
        err = box.fields[3] + "\n";
        status = 1;
    } else {
        out = scripted_console_summary(GetParam());
    }
    fake_processor cpu = make_scripted_processor(GetParam());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_console(instructions_of(cpu)), status);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), err) << processor.where;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), out) << processor.where;
}

INSTANTIATE_TEST_SUITE_P(processors, console_run,
                         testing::Values("avx512f_supported", "avx_not_supported",
                                         "leaf1_unavailable"),
                         [](const testing::TestParamInfo<const char*>& param_info) {
                             return std::string(param_info.param);
                         });

}  // namespace
