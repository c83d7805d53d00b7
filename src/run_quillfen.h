#pragma once

#include "check_report.h"
#include "cpu_probe.h"
#include "windows_platform.h"

// Shows the report in the results task dialog; returns TaskDialogIndirect's status.
HRESULT show_results_dialog(const windows_platform& platform, const check_report& report);

// The whole run, from opening the COM apartment to the exit status.
int run_quillfen(const windows_platform& platform, const cpu_instructions& cpu);
