// The check as a console program, for machines without Windows.

#include "check_report.h"
#include "cpu_probe.h"

#include <stdio.h>

int main()
{
    avx_support support{};
    if (probe_avx_support(support) == basic_leaf_unavailable) {
        fputs("Fatal Error: Cannot query basic CPU features (CPUID Leaf 1).\n", stderr);
        return 1;
    }
    const check_report report = build_check_report(support);
    print_console_summary(support, report.title);
    return 0;
}
