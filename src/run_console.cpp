// The check as a console program, for machines without Windows.

#include "check_report.h"
#include "run_console.h"

#include <stdio.h>

int run_console(const cpu_instructions& cpu)
{
    avx_support support{};
    if (probe_avx_support(cpu, support) == basic_leaf_unavailable) {
        fprintf(stderr, "%ls\n", cpu_check_error_text());
        return 1;
    }
    const check_report report = build_check_report(support);
    print_console_summary(support, report.title);
    return 0;
}
