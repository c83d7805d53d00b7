// quillfen.exe's run sequence with the real Windows calls and a scripted
// processor, so that the live tests meet every verdict and every failure box:
//   scripted_quillfen PROCESSOR [WINDOWS]
// where PROCESSOR names a processor of tests/data/scripted_processors.tsv, and
// WINDOWS, when given, changes what Windows does: com_multithreaded (the
// thread is in a multithreaded apartment first), com_single_threaded (in a
// single-threaded one first), or dialog_fails. Exit status 2 for an unknown
// processor or change; otherwise the run's own.

#include "fake_processor.h"
#include "fixtures.h"
#include "run_quillfen.h"

#include <objbase.h>

#include <cstdio>
#include <cwchar>

namespace {

// Wine's TaskDialogIndirect fails only on a record it rejects, which would not
// be quillfen's record: this one call stands in for a dialog that cannot be
// shown, with a status the platform documents for it.
HRESULT WINAPI failing_task_dialog_indirect(const TASKDIALOGCONFIG*, int*, int*, BOOL*)
{
    return E_OUTOFMEMORY;
}

// Whether WINDOWS asks for this change.
bool asked(int argc, wchar_t** argv, const wchar_t* change)
{
    return argc == 3 && std::wcscmp(argv[2], change) == 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const bool known_change = argc == 2 || asked(argc, argv, L"com_multithreaded") ||
                              asked(argc, argv, L"com_single_threaded") ||
                              asked(argc, argv, L"dialog_fails");
    if (!known_change) {
        std::fputs("usage: scripted_quillfen PROCESSOR [com_multithreaded|com_single_threaded|"
                   "dialog_fails]\n",
                   stderr);
        return 2;
    }
    // An unknown processor ends the program with status 2, naming it.
    fake_processor cpu = make_scripted_processor(narrow(argv[1]));
    windows_platform platform = real_windows_platform();
    if (asked(argc, argv, L"com_multithreaded")) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    } else if (asked(argc, argv, L"com_single_threaded")) {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    } else if (asked(argc, argv, L"dialog_fails")) {
        platform.task_dialog_indirect = &failing_task_dialog_indirect;
    }
    return run_quillfen(platform, instructions_of(cpu));
}
