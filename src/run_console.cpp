// The check as a console program: nothing to close, nothing to answer.

#include "check_report.h"
#include "run_console.h"

// C headers only, as in check_report.cpp: the C runtime's printf, not
// mingw-w64's own.
#include <stdio.h>
#include <string.h>

namespace {

// What /? prints; also in tests/data/console.tsv.
constexpr char help_text[] =
    "Usage: quillfen-console [/? | -h | --help]\n"
    "Tells whether this computer can run programs built for AVX, AVX2 and\n"
    "AVX-512 Foundation: a set counts only when the processor has it and the\n"
    "operating system has turned it on. It changes nothing and waits for nobody.\n"
    "Output: five lines on standard output; the last, \"Conclusion: ...\", names\n"
    "the verdict. A line \"Warning: ...\" may come before them.\n"
    "Exit status: 0 when the check ran, whatever the verdict; 1 when it could\n"
    "not run, with the reason on standard error; 2 for an unknown argument.\n";

bool is_help_argument(const char* argument)
{
    return strcmp(argument, "/?") == 0 || strcmp(argument, "-h") == 0 ||
           strcmp(argument, "--help") == 0;
}

// The argument as typed, but for control characters, each shown as "?", so
// that the message stays one line and cannot steer a terminal.
void print_argument(const char* argument)
{
    for (const char* at = argument; *at != '\0'; ++at) {
        const unsigned char byte = static_cast<unsigned char>(*at);
        fputc(byte < 0x20 || byte == 0x7F ? '?' : byte, stderr);
    }
}

}  // namespace

console_status run_console(const cpu_instructions& cpu, int argument_count,
                           const char* const* arguments)
{
    // Every argument is looked at before anything is printed: a typo anywhere
    // fails the run rather than passing for a check.
    for (int index = 0; index < argument_count; ++index) {
        if (!is_help_argument(arguments[index])) {
            fputs("quillfen-console: unknown argument \"", stderr);
            print_argument(arguments[index]);
            fputs("\" (quillfen-console /? lists the arguments)\n", stderr);
            return console_unknown_argument;
        }
    }
    if (argument_count > 0) {
        fputs(help_text, stdout);
        return console_ok;
    }

    avx_support support{};
    if (probe_avx_support(cpu, support) == basic_leaf_unavailable) {
        fprintf(stderr, "%ls\n", cpu_check_error_text());
        return console_check_failed;
    }
    const check_report report = build_check_report(support);
    print_console_summary(support, report.title);
    return console_ok;
}
