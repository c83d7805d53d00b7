#pragma once

#include "cpu_probe.h"

#include <stdint.h>

// The check as a console program, for scripts and for runs where nobody is
// at the screen: quillfen-console [/? | -h | --help]. Exit statuses:
enum console_status : uint8_t {
    // The check ran, whatever its verdict: the summary lines are on standard
    // output. Also after the help.
    console_ok = 0,
    // CPUID leaf 1 cannot be asked: the error line is on standard error.
    console_check_failed = 1,
    // An argument it does not know: one line on standard error, no summary.
    console_unknown_argument = 2,
};

// `arguments` are the program's arguments after its name.
console_status run_console(const cpu_instructions& cpu, int argument_count,
                           const char* const* arguments);
