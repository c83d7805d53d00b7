#pragma once

#include "cpu_probe.h"

// The check as a console program: the summary lines on standard output and
// exit status 0, or the error line on standard error and 1 when CPUID leaf 1
// cannot be asked.
int run_console(const cpu_instructions& cpu);
