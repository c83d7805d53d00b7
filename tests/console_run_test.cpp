// The console program's run, on the named machines: the summary on standard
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
    const fixture_row machine = find_row(read_data("machines.tsv"), GetParam());
    ASSERT_EQ(machine.fields.size(), 8U) << machine.where;
    std::string out;
    std::string err;
    int status = 0;
    if (machine.fields[5] == "-") {
        const fixture_row box = find_row(read_data("boxes.tsv"), "leaf1_unavailable");
        ASSERT_EQ(box.fields.size(), 5U) << box.where;
        err = box.fields[3] + "\n";
        status = 1;
    } else {
        out = machine_console_summary(GetParam());
        ASSERT_NE(out, "") << machine.where;
    }
    fake_processor cpu = make_named_machine(GetParam());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_console(instructions_of(cpu)), status);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), err) << machine.where;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), out) << machine.where;
}

INSTANTIATE_TEST_SUITE_P(machines, console_run,
                         testing::Values("avx512f_supported", "avx_not_supported",
                                         "leaf1_unavailable"),
                         [](const testing::TestParamInfo<const char*>& param_info) {
                             return std::string(param_info.param);
                         });

}  // namespace
