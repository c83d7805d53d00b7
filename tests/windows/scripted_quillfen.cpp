// quillfen.exe's run sequence with the real Windows calls and a scripted
// processor, so that the live tests meet every verdict and every failure box:
//   scripted_quillfen SCENARIO
// where SCENARIO is a verdict (avx512f_supported, avx2_only, avx_only,
// avx_not_supported), or leaf1_unavailable, com_multithreaded (the thread is
// in a multithreaded apartment first), com_single_threaded (in a
// single-threaded one first), or dialog_fails. Exit status 2 for an unknown
// scenario; otherwise the run's own.

#include "fake_processor.h"
#include "run_quillfen.h"

#include <objbase.h>

#include <cstdio>
#include <cwchar>

namespace {

constexpr std::uint32_t osxsave_and_avx = (1U << 27) | (1U << 28);
constexpr std::uint32_t avx2 = 1U << 5;
constexpr std::uint32_t avx512f = 1U << 16;
constexpr std::uint64_t ymm_state = 0x7;
constexpr std::uint64_t zmm_state = 0xE7;

struct scripted_scenario {
    const wchar_t* name;
    std::uint32_t max_basic_leaf;
    std::uint32_t leaf1_ecx;
    std::uint32_t leaf7_ebx;
    std::uint64_t xcr0;
};

// One row per scenario: the processor each one meets.
// clang-format off
constexpr scripted_scenario scenarios[] = {
    {L"avx512f_supported",   0xD, osxsave_and_avx, avx2 | avx512f, zmm_state},
    {L"avx2_only",           0xD, osxsave_and_avx, avx2,           ymm_state},
    {L"avx_only",            0xD, osxsave_and_avx, 0,              ymm_state},
    {L"avx_not_supported",   0xD, 0,               0,              0},
    {L"leaf1_unavailable",   0,   0,               0,              0},
    {L"com_multithreaded",   0xD, osxsave_and_avx, avx2 | avx512f, zmm_state},
    {L"com_single_threaded", 0xD, osxsave_and_avx, avx2 | avx512f, zmm_state},
    {L"dialog_fails",        0xD, osxsave_and_avx, avx2 | avx512f, zmm_state},
};
// clang-format on

// Wine's TaskDialogIndirect fails only on a record it rejects, which would not
// be quillfen's record: this one call stands in for a dialog that cannot be
// shown, with a status the platform documents for it.
HRESULT WINAPI failing_task_dialog_indirect(const TASKDIALOGCONFIG*, int*, int*, BOOL*)
{
    return E_OUTOFMEMORY;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const scripted_scenario* scenario = nullptr;
    for (const scripted_scenario& candidate : scenarios) {
        if (argc == 2 && std::wcscmp(argv[1], candidate.name) == 0) {
            scenario = &candidate;
        }
    }
    if (scenario == nullptr) {
        std::fputs("usage: scripted_quillfen SCENARIO\n", stderr);
        return 2;
    }
    fake_processor cpu = make_fake_processor(scenario->max_basic_leaf, scenario->leaf1_ecx,
                                             scenario->leaf7_ebx, scenario->xcr0);
    windows_platform platform = real_windows_platform();
    if (std::wcscmp(scenario->name, L"com_multithreaded") == 0) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    } else if (std::wcscmp(scenario->name, L"com_single_threaded") == 0) {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    } else if (std::wcscmp(scenario->name, L"dialog_fails") == 0) {
        platform.task_dialog_indirect = &failing_task_dialog_indirect;
    }
    return run_quillfen(platform, instructions_of(cpu));
}
