// Reads a live window from inside Wine, for the live tests, which press its
// controls with real input from outside. One command per run:
//   dialog_driver wait TITLE SECONDS  until a visible top-level window TITLE exists,
//                                     then as read
//   dialog_driver wait-program NAME SECONDS
//                                     until a visible top-level window of a process
//                                     whose program file is NAME exists, then as read
//   dialog_driver read TITLE          the window, then one line per child, each:
//                                     class, visible (0/1), style (hex),
//                                     left top right bottom (screen), text
//                                     (line feeds written as \n, carriage returns as \r)
//   dialog_driver modules TITLE       the path of every module of the window's process
//   dialog_driver version             the Windows version Wine reports: major.minor.build
// Exit status 0 on success, 1 when the window is not there.

#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

HWND find_window(const wchar_t* title)
{
    HWND window = FindWindowW(nullptr, title);
    return (window != nullptr && IsWindowVisible(window)) ? window : nullptr;
}

// Whether the window's process runs from a program file named `program`
// (quillfen.exe, say).
bool of_program(HWND window, const wchar_t* program)
{
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == nullptr) return false;
    wchar_t path[MAX_PATH] = L"";
    DWORD size = MAX_PATH;
    const bool named = QueryFullProcessImageNameW(process, 0, path, &size) != 0;
    CloseHandle(process);
    const wchar_t* name = std::wcsrchr(path, L'\\');
    return named && _wcsicmp(name != nullptr ? name + 1 : path, program) == 0;
}

// The first visible top-level window of the program. FindWindowExW, like
// FindWindowW and unlike EnumWindows, does not make Wine start its desktop
// process, which would inherit this program's standard streams and hold
// them open long after it has ended.
HWND find_program_window(const wchar_t* program)
{
    for (HWND window = FindWindowExW(nullptr, nullptr, nullptr, nullptr); window != nullptr;
         window = FindWindowExW(nullptr, window, nullptr, nullptr)) {
        if (IsWindowVisible(window) && of_program(window, program)) return window;
    }
    return nullptr;
}

void print_escaped(const wchar_t* text)
{
    for (; *text != L'\0'; ++text) {
        if (*text == L'\n') {
            std::fputs("\\n", stdout);
        } else if (*text == L'\r') {
            std::fputs("\\r", stdout);
        } else if (*text == L'\\') {
            std::fputs("\\\\", stdout);
        } else {
            std::putchar(*text < 0x80 ? static_cast<char>(*text) : '?');
        }
    }
}

void print_window(HWND window, const wchar_t* class_name)
{
    wchar_t text[1024] = L"";
    RECT rect{};
    GetWindowTextW(window, text, 1024);
    GetWindowRect(window, &rect);
    print_escaped(class_name);
    std::printf("\t%d\t%lx\t%ld %ld %ld %ld\t", IsWindowVisible(window) ? 1 : 0,
                static_cast<unsigned long>(GetWindowLongW(window, GWL_STYLE)), rect.left, rect.top,
                rect.right, rect.bottom);
    print_escaped(text);
    std::putchar('\n');
}

BOOL CALLBACK print_child(HWND child, LPARAM)
{
    wchar_t class_name[64] = L"";
    GetClassNameW(child, class_name, 64);
    print_window(child, class_name);
    return TRUE;
}

int print_modules(HWND window)
{
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
    if (process == nullptr) {
        std::fputs("cannot open the window's process\n", stderr);
        return 1;
    }
    HMODULE modules[256];
    DWORD size = 0;
    if (!EnumProcessModules(process, modules, sizeof(modules), &size)) {
        std::fputs("cannot list the window's modules\n", stderr);
        CloseHandle(process);
        return 1;
    }
    for (DWORD i = 0; i < size / sizeof(HMODULE) && i < 256; ++i) {
        wchar_t path[MAX_PATH] = L"";
        if (GetModuleFileNameExW(process, modules[i], path, MAX_PATH) != 0) {
            print_escaped(path);
            std::putchar('\n');
        }
    }
    CloseHandle(process);
    return 0;
}

// RtlGetVersion, unlike GetVersionEx, is not shaped by this program's manifest.
int print_version()
{
    using rtl_get_version_function = LONG(WINAPI*)(OSVERSIONINFOW*);
    auto rtl_get_version = reinterpret_cast<rtl_get_version_function>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (rtl_get_version == nullptr || rtl_get_version(&info) != 0) {
        return 1;
    }
    std::printf("%lu.%lu.%lu\n", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 2 && std::wcscmp(argv[1], L"version") == 0) {
        return print_version();
    }
    if (argc < 3) {
        std::fputs(
            "usage: dialog_driver wait TITLE SECONDS | wait-program NAME SECONDS | read TITLE |"
            " modules TITLE | version\n",
            stderr);
        return 2;
    }
    const wchar_t* command = argv[1];
    const wchar_t* title = argv[2];
    const bool by_program = std::wcscmp(command, L"wait-program") == 0;
    HWND window = nullptr;
    if ((std::wcscmp(command, L"wait") == 0 || by_program) && argc == 4) {
        const DWORD deadline =
            GetTickCount() + 1000U * static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
        while ((window = by_program ? find_program_window(title) : find_window(title)) == nullptr) {
            if (static_cast<LONG>(GetTickCount() - deadline) >= 0) return 1;
            Sleep(100);
        }
        command = L"read";
    } else {
        window = find_window(title);
    }
    if (window == nullptr) {
        std::fputs("no such visible window\n", stderr);
        return 1;
    }
    if (std::wcscmp(command, L"read") == 0) {
        print_window(window, L"window");
        EnumChildWindows(window, print_child, 0);
        return 0;
    }
    if (std::wcscmp(command, L"modules") == 0) {
        return print_modules(window);
    }
    std::fputs("unknown command\n", stderr);
    return 2;
}
