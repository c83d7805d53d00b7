// Drives the results dialog from inside Wine, where no window manager lets an
// X tool reach it. One command per run:
//   dialog_driver wait SECONDS   until a visible top-level window "Quillfen" exists
//   dialog_driver read           one line per child: class, visible (0/1), text
//                                (line feeds written as \n, carriage returns as \r)
//   dialog_driver click TEXT     BM_CLICK on the child button reading TEXT
//   dialog_driver close          WM_CLOSE to the dialog, as the title bar's close button
// Exit status 0 on success, 1 when the window or button is not there.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

HWND find_dialog()
{
    HWND dialog = FindWindowW(nullptr, L"Quillfen");
    return (dialog != nullptr && IsWindowVisible(dialog)) ? dialog : nullptr;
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

BOOL CALLBACK print_child(HWND child, LPARAM)
{
    wchar_t class_name[64] = L"";
    wchar_t text[1024] = L"";
    GetClassNameW(child, class_name, 64);
    GetWindowTextW(child, text, 1024);
    print_escaped(class_name);
    std::printf("\t%d\t", IsWindowVisible(child) ? 1 : 0);
    print_escaped(text);
    std::putchar('\n');
    return TRUE;
}

struct button_search {
    const wchar_t* text;
    HWND found;
};

BOOL CALLBACK match_button(HWND child, LPARAM search_address)
{
    auto* search = reinterpret_cast<button_search*>(search_address);
    wchar_t text[256] = L"";
    GetWindowTextW(child, text, 256);
    if (std::wcscmp(text, search->text) == 0 && IsWindowVisible(child)) {
        search->found = child;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::fputs("usage: dialog_driver wait SECONDS | read | click TEXT | close\n", stderr);
        return 2;
    }
    const wchar_t* command = argv[1];
    if (std::wcscmp(command, L"wait") == 0 && argc == 3) {
        const DWORD deadline =
            GetTickCount() + 1000U * static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
        while (find_dialog() == nullptr) {
            if (static_cast<LONG>(GetTickCount() - deadline) >= 0) return 1;
            Sleep(100);
        }
        return 0;
    }
    HWND dialog = find_dialog();
    if (dialog == nullptr) {
        std::fputs("no visible window titled Quillfen\n", stderr);
        return 1;
    }
    if (std::wcscmp(command, L"read") == 0) {
        EnumChildWindows(dialog, print_child, 0);
        return 0;
    }
    if (std::wcscmp(command, L"click") == 0 && argc == 3) {
        button_search search{argv[2], nullptr};
        EnumChildWindows(dialog, match_button, reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr) {
            std::fputs("no such button\n", stderr);
            return 1;
        }
        // Posted: a click on OK ends the dialog, and with it the window that
        // would answer a sent message.
        PostMessageW(search.found, BM_CLICK, 0, 0);
        return 0;
    }
    if (std::wcscmp(command, L"close") == 0) {
        PostMessageW(dialog, WM_CLOSE, 0, 0);
        return 0;
    }
    std::fputs("unknown command\n", stderr);
    return 2;
}
