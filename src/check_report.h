#pragma once

#include "cpu_probe.h"

#include <stddef.h>

enum verdict : uint8_t {
    avx512f_supported,
    avx2_only,
    avx_only,
    avx_not_supported,
};

// Selects the dialog's icon.
enum report_severity : uint8_t {
    severity_error,
    severity_information,
};

constexpr size_t summary_capacity = 256;
constexpr size_t conclusion_capacity = 512;
constexpr size_t title_capacity = 64;

// Everything the user reads about the machine; capacities include the terminator.
struct check_report {
    wchar_t summary[summary_capacity];
    wchar_t conclusion[conclusion_capacity];
    wchar_t title[title_capacity];
    report_severity severity;
};

// "Yes" or "No", as wide text for the dialog or narrow text for the console.
template <typename char_type>
const char_type* yes_no_word(bool flag);
template <>
const char* yes_no_word<char>(bool flag);
template <>
const wchar_t* yes_no_word<wchar_t>(bool flag);

// What the run says when CPUID leaf 1 cannot be asked: the "CPU Check Error"
// box's text, and the console program's error line ("%ls" makes it narrow).
inline const wchar_t* cpu_check_error_text()
{
    return L"Fatal Error: Cannot query basic CPU features (CPUID Leaf 1).";
}

// The first verdict of the table whose condition holds, tried from the top.
verdict choose_verdict(const avx_support& support);

check_report build_check_report(const avx_support& support);

// The five summary lines on standard output; `title` is the report's title.
void print_console_summary(const avx_support& support, const wchar_t* title);
