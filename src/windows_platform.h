#pragma once

#include <windows.h>
#include <commctrl.h>

// The four Windows calls the run makes. Tests stand fakes in for them; the
// program uses the real ones.
struct windows_platform {
    HRESULT(WINAPI* co_initialize_ex)(LPVOID reserved, DWORD concurrency_model);
    void(WINAPI* co_uninitialize)();
    int(WINAPI* message_box)(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
    HRESULT(WINAPI* task_dialog_indirect)(const TASKDIALOGCONFIG* config, int* button,
                                          int* radio_button, BOOL* verification_checked);
};

windows_platform real_windows_platform();
