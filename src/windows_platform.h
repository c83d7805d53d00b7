#pragma once

#include <windows.h>
#include <commctrl.h>

// The four Windows calls the run makes. Tests stand fakes in for them; the
// program uses the real ones.
using co_initialize_ex_function = HRESULT(WINAPI*)(LPVOID reserved, DWORD concurrency_model);
using co_uninitialize_function = void(WINAPI*)();
using message_box_function = int(WINAPI*)(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
using task_dialog_indirect_function = HRESULT(WINAPI*)(const TASKDIALOGCONFIG* config, int* button,
                                                       int* radio_button,
                                                       BOOL* verification_checked);

struct windows_platform {
    co_initialize_ex_function co_initialize_ex;
    co_uninitialize_function co_uninitialize;
    message_box_function message_box;
    task_dialog_indirect_function task_dialog_indirect;
};

windows_platform real_windows_platform();
