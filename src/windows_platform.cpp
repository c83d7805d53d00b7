// The real Windows calls, imported by name when the executable loads.

#include "windows_platform.h"

#include <objbase.h>

windows_platform real_windows_platform()
{
    return windows_platform{&CoInitializeEx, &CoUninitialize, &MessageBoxW, &TaskDialogIndirect};
}
